// Context bundles: what the assistant was shown for one AI request, as the web application assembled it
// (a typed, scoped, ordered list of source excerpts, the omissions with their reasons, and the source
// revision it was read at). The native side never composes a bundle; it decides whether one is well
// formed and computes its content address, the version "cb1:" + the SHA-256 of a canonical JSON array.
// Every way a bundle enters the system (publication, the projection of a publication event, the
// re-validation of a stored bundle, a sealed context resource) goes through build_context_bundle.
//
// Pure functions of their input: no database, no state; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"

namespace qm::assistant {

// The scope of a bundle or of a bundle query, tagged by "kind".
struct UserScope {
  friend bool operator==(const UserScope&, const UserScope&) = default;
};
struct BookScope {
  std::string id;
  friend bool operator==(const BookScope&, const BookScope&) = default;
};
struct ConversationScope {
  std::string id;
  friend bool operator==(const ConversationScope&, const ConversationScope&) = default;
};
using Scope = std::variant<UserScope, BookScope, ConversationScope>;

// "user", "book" or "conversation".
std::string_view scope_kind(const Scope& scope);
// The id of a book or conversation scope; nullptr for the user scope.
const std::string* scope_id(const Scope& scope);

struct Item {
  std::string kind;
  std::string id;
  std::string revision;
  std::string label;
  std::string text;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Omission {
  std::string kind;
  std::string reason;
  std::uint64_t count = 0;
  friend bool operator==(const Omission&, const Omission&) = default;
};

struct Content {
  std::string format;
  std::uint32_t schema_version = 0;
  std::uint32_t recipe_version = 0;
  std::string kind;
  Scope scope;
  std::string source_revision;
  std::vector<Item> items;
  std::vector<Omission> omissions;
  friend bool operator==(const Content&, const Content&) = default;
};

struct Bundle {
  std::string version;
  Content content;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

constexpr auto describe_record(json::RecordTag<BookScope>) {
  using namespace qm::json;
  return record<BookScope>("", Unknown::refuse, member("id", &BookScope::id));
}
constexpr auto describe_record(json::RecordTag<ConversationScope>) {
  using namespace qm::json;
  return record<ConversationScope>("", Unknown::refuse, member("id", &ConversationScope::id));
}
constexpr auto describe_record(json::RecordTag<UserScope>) { return json::unit_variant<UserScope>(); }
constexpr auto describe_union(json::UnionTag<Scope>) {
  return json::internally_tagged<Scope>("Scope", "kind", {"user", "book", "conversation"},
                                        {"User", "Book", "Conversation"});
}

constexpr auto describe_record(json::RecordTag<Item>) {
  using namespace qm::json;
  return record<Item>("Item", Unknown::refuse, member("kind", &Item::kind), member("id", &Item::id),
                      member("revision", &Item::revision), member("label", &Item::label),
                      member("text", &Item::text));
}
constexpr auto describe_record(json::RecordTag<Omission>) {
  using namespace qm::json;
  return record<Omission>("Omission", Unknown::refuse, member("kind", &Omission::kind),
                          member("reason", &Omission::reason), member("count", &Omission::count));
}
constexpr auto describe_record(json::RecordTag<Content>) {
  using namespace qm::json;
  return record<Content>("Content", Unknown::refuse, member("format", &Content::format),
                         member("schemaVersion", &Content::schema_version),
                         member("recipeVersion", &Content::recipe_version), member("kind", &Content::kind),
                         member("scope", &Content::scope), member("sourceRevision", &Content::source_revision),
                         member("items", &Content::items), member("omissions", &Content::omissions));
}
constexpr auto describe_record(json::RecordTag<Bundle>) {
  using namespace qm::json;
  return record<Bundle>("Bundle", Unknown::refuse, member("version", &Bundle::version),
                        member("content", &Bundle::content));
}

// 1 to 256 UTF-16 code units and no NUL character.
bool is_context_identifier(std::string_view text);
// The scope kind is allowed for the bundle kind and a book or conversation id is an identifier; false
// for a kind that is none of the four.
bool context_scope_allowed(std::string_view bundle_kind, const Scope& scope);
// The source kind is allowed in items and omissions of the bundle kind; false when either is unknown.
bool context_source_kind_allowed(std::string_view bundle_kind, std::string_view source_kind);

// The bundle in the value when it is valid and its version is the digest of its canonical form; else
// "memory/invalid-input" "Invalid context bundle" (one message whatever failed).
Bundle build_context_bundle(const nlohmann::json& value);

// The bytes of a context resource: one JSON value, white space alone after it, that is a valid bundle;
// else "memory/invalid-input" "Invalid context bundle".
void validate_context_bundle_bytes(std::span<const std::uint8_t> bytes);

// The canonical text the version hashes: the compact array [format, 1, 1, kind, scope kind, scope id or
// null, source revision, [[kind,id,revision,label,text]…], [[kind,reason,count]…]].
std::string canonical_context_text(const Content& content);
// "cb1:" + the SHA-256 hex of canonical_context_text.
std::string context_bundle_version(const Content& content);

}  // namespace qm::assistant
