/*
 * Accepts a bundle in three stages that must keep their order: the record decoder fixes the JSON
 * shape, check_content applies the rules on kinds, sizes and duplicates, and the canonical text is
 * then hashed and compared with the version the bundle claims. The table kBundleKinds decides both
 * which scopes and which source kinds go together, for the checks here and for the exported
 * predicates. Decode errors and broken rules end in one and the same error, so a caller learns
 * only that the bundle was refused.
 */
#include "assistant/context_bundle.h"

#include <array>
#include <string_view>
#include <unordered_set>

#include "core/command_error.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "json/decode.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kContextFormat = "quiremark.context";
constexpr std::size_t kMaxItems = 512;
constexpr std::size_t kMaxOmissions = 24;
constexpr std::size_t kMaxLabelUnits = 512;
constexpr std::size_t kMaxTextUnits = 1048576;
constexpr std::size_t kMaxIdentifierUnits = 256;
// Counts the UTF-8 bytes of the whole canonical array, while kMaxTextUnits counts the UTF-16 units
// of one text. An ASCII text of 1048576 letters passes the text limit but fails this one, because
// quotes, brackets and the other fields come on top.
constexpr std::size_t kMaxCanonicalBytes = 1048576;
constexpr std::uint64_t kMaxOmissionCount = 9007199254740991ULL;  // 2^53 - 1, exact in a double

CommandError invalid_bundle() { return CommandError::memory_invalid_input("Invalid context bundle"); }

// Which scopes and source kinds each bundle kind takes.
struct BundleKindRule {
  std::string_view kind;
  bool user, book, conversation;
  std::array<std::string_view, 4> sources;
};
// A row has room for four source kinds, and user_profile_context fills them all, so a fifth needs
// a larger array in BundleKindRule.
constexpr std::array kBundleKinds{
    BundleKindRule{"book_memory_context", false, true, false, {"memory", "annotation", "chapter_digest", ""}},
    BundleKindRule{"user_profile_context", true, false, false,
                   {"memory", "entity", "curated_profile", "derived_profile"}},
    BundleKindRule{"reading_intent_context", true, true, false, {"memory", "reading_goal", "", ""}},
    BundleKindRule{"conversation_insights_context", false, true, true, {"memory", "conversation_insight", "", ""}},
};
// Items are tested against this list and against the row of their bundle kind, omissions against
// the row alone. A source kind added to a row must be added here too, or items of that kind are
// refused.
constexpr std::array<std::string_view, 8> kSourceKinds{"memory",         "entity",          "annotation",
                                                       "reading_goal",   "chapter_digest",  "curated_profile",
                                                       "derived_profile", "conversation_insight"};
constexpr std::array<std::string_view, 3> kOmissionReasons{"privacy", "spoiler", "unavailable"};

// The result points into the constant table and stays valid for the whole run; nullptr means an
// unknown kind, which both exported predicates turn into false.
const BundleKindRule* bundle_kind_rule(std::string_view kind) {
  for (const BundleKindRule& rule : kBundleKinds)
    if (rule.kind == kind) return &rule;
  return nullptr;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  // Empty entries only pad the shorter rows of kBundleKinds; skipping them keeps an empty source
  // kind from matching such a row.
  for (std::string_view v : list)
    if (!v.empty() && v == text) return true;
  return false;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// At most `max_units` UTF-16 code units and no NUL (texts here come from decoded JSON, so valid UTF-8).
bool bounded_text(std::string_view text, std::size_t max_units) {
  return !has_nul(text) && utf16_within(text, max_units);
}

// A pair of texts as one key of a duplicate set; the NUL separator cannot occur inside either.
std::string pair_key(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + b.size() + 1);
  // Without the separator ("ab", "c") and ("a", "bc") would both become "abc" and count as
  // duplicates.
  key.append(a).push_back('\0');
  key.append(b);
  return key;
}

void check_content(const Content& c) {
  if (c.format != kContextFormat || c.schema_version != 1 || c.recipe_version != 1) throw invalid_bundle();
  if (!is_context_identifier(c.source_revision)) throw invalid_bundle();
  // This also tests the bundle kind itself: an unknown kind has no rule and fails here, even when
  // both lists are empty.
  if (!context_scope_allowed(c.kind, c.scope)) throw invalid_bundle();
  if (c.items.size() > kMaxItems || c.omissions.size() > kMaxOmissions) throw invalid_bundle();

  std::unordered_set<std::string> seen_items;
  seen_items.reserve(c.items.size());
  for (const Item& item : c.items) {
    if (!one_of(kSourceKinds, item.kind) || !context_source_kind_allowed(c.kind, item.kind)) throw invalid_bundle();
    if (!is_context_identifier(item.id) || !is_context_identifier(item.revision)) throw invalid_bundle();
    if (!bounded_text(item.label, kMaxLabelUnits) || !bounded_text(item.text, kMaxTextUnits)) throw invalid_bundle();
    // An item is identified by source kind and id. The revision is not in the key, so one source
    // at two revisions is refused, while the same id under two kinds is accepted.
    if (!seen_items.insert(pair_key(item.kind, item.id)).second) throw invalid_bundle();
  }
  std::unordered_set<std::string> seen_omissions;
  for (const Omission& o : c.omissions) {
    if (!context_source_kind_allowed(c.kind, o.kind) || !one_of(kOmissionReasons, o.reason)) throw invalid_bundle();
    if (o.count < 1 || o.count > kMaxOmissionCount) throw invalid_bundle();
    // With at most four source kinds per bundle kind and three reasons, an accepted list holds at
    // most 12 omissions.
    if (!seen_omissions.insert(pair_key(o.kind, o.reason)).second) throw invalid_bundle();
  }
}

// Only a guess for reserve: escapes are not counted, so the text may outgrow it at the cost of a
// reallocation, with the same output.
std::size_t text_bytes(const Content& c) {
  std::size_t n = 128 + c.kind.size() + c.source_revision.size();
  for (const Item& item : c.items)
    n += 32 + item.kind.size() + item.id.size() + item.revision.size() + item.label.size() + item.text.size();
  return n + 48 * c.omissions.size();
}

}  // namespace

std::string_view scope_kind(const Scope& scope) {
  // The names must follow the order of the alternatives in Scope: index 1 is BookScope, hence
  // "book". The name is hashed, so a mismatch would also change versions.
  static constexpr std::array<std::string_view, 3> kNames{"user", "book", "conversation"};
  return kNames[scope.index()];
}

// The pointer refers into the given scope and is good only while that scope lives unchanged.
const std::string* scope_id(const Scope& scope) {
  if (const auto* book = std::get_if<BookScope>(&scope)) return &book->id;
  if (const auto* conversation = std::get_if<ConversationScope>(&scope)) return &conversation->id;
  return nullptr;
}

bool is_context_identifier(std::string_view text) {
  return !text.empty() && bounded_text(text, kMaxIdentifierUnits);
}

bool context_scope_allowed(std::string_view bundle_kind, const Scope& scope) {
  const BundleKindRule* rule = bundle_kind_rule(bundle_kind);
  if (rule == nullptr) return false;
  // A new alternative in Scope would fall into the last branch and take the conversation flag
  // unless it gets a branch of its own.
  const bool allowed = std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UserScope>) return rule->user;
        else if constexpr (std::is_same_v<S, BookScope>) return rule->book;
        else return rule->conversation;
      },
      scope);
  const std::string* id = scope_id(scope);
  return allowed && (id == nullptr || is_context_identifier(*id));
}

bool context_source_kind_allowed(std::string_view bundle_kind, std::string_view source_kind) {
  const BundleKindRule* rule = bundle_kind_rule(bundle_kind);
  return rule != nullptr && one_of(rule->sources, source_kind);
}

// Fields are told apart by position alone, and items and omissions keep their list order, so
// reordering either gives another version. Any change to this layout would make stored bundles
// fail their digest check.
std::string canonical_context_text(const Content& c) {
  std::string out;
  out.reserve(text_bytes(c));
  json::Writer w(out);
  w.begin_array();
  w.string(c.format);
  w.uint64(c.schema_version);
  w.uint64(c.recipe_version);
  w.string(c.kind);
  w.string(scope_kind(c.scope));
  // The null holds the place of the id, so the source revision is the seventh element for every
  // scope.
  if (const std::string* id = scope_id(c.scope)) w.string(*id);
  else w.null();
  w.string(c.source_revision);
  w.begin_array();
  for (const Item& item : c.items) {
    w.begin_array();
    w.string(item.kind);
    w.string(item.id);
    w.string(item.revision);
    w.string(item.label);
    w.string(item.text);
    w.end_array();
  }
  w.end_array();
  w.begin_array();
  for (const Omission& o : c.omissions) {
    w.begin_array();
    w.string(o.kind);
    w.string(o.reason);
    w.uint64(o.count);
    w.end_array();
  }
  w.end_array();
  w.end_array();
  return out;
}

std::string context_bundle_version(const Content& content) {
  return "cb1:" + sha256_hex(canonical_context_text(content));
}

Bundle build_context_bundle(const nlohmann::json& value) {
  Bundle bundle;
  try {
    bundle = json::decode_value<Bundle>(value);
  } catch (const json::DecodeError&) {
    throw invalid_bundle();
  }
  check_content(bundle.content);
  const std::string canonical = canonical_context_text(bundle.content);
  if (canonical.size() > kMaxCanonicalBytes) throw invalid_bundle();
  // Hashes the text already built for the size check instead of calling context_bundle_version,
  // which would write it again; the prefix must stay the same in both places.
  if (bundle.version != "cb1:" + sha256_hex(canonical)) throw invalid_bundle();
  return bundle;
}

void validate_context_bundle_bytes(std::span<const std::uint8_t> bytes) {
  nlohmann::json value;
  try {
    value = json::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const json::DecodeError&) {
    throw invalid_bundle();
  }
  // The bundle is dropped; the refusal by exception is the whole answer.
  build_context_bundle(value);
}

}  // namespace qm::assistant
