/*
 * Answers one page of a filtered, ordered memory list, together with a digest of the complete
 * result. The request is checked and normalised first, and the query is split into search terms. A
 * single scan then reads the active memories in scope, feeds each match to the digest and keeps
 * just those that fall in the requested window. The scan runs to the end even when the page is
 * full, because the total and the revision cover every match. The revision is compared only after
 * the scan, so a stale reader pays for a full scan before its conflict.
 */
#include "assistant/memory_page.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>

#include "assistant/book_classification.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "db/query.h"
#include "json/encode_into.h"
#include "json/writer.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kMemoryPageTag = "quiremark-memory-page-v2";
constexpr std::size_t kMaxScopes = 16;
// Counts the whole scope: "book:" takes 5 units, which leaves 256 for the rest.
constexpr std::size_t kMaxBookScopeUnits = 261;
constexpr std::size_t kMaxQueryUnits = 2000;
constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;
constexpr std::uint64_t kOffsetBound = 9007199254740992;  // 2^53: offsets stay exact in the page's numbers

CommandError invalid_page_query() { return CommandError::memory_invalid_query("Invalid memory page query"); }

// The page query's own trim set: White_Space without U+0085, with U+FEFF.
bool is_page_trim_char(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_page_separator(char32_t c) {
  // The size must follow the list: a larger number would fill the gap with U+0000 and make that a
  // separator too.
  static constexpr std::array<char32_t, 37> kSeparators = {
      U',',      U'.',      U'\u3002', U'\uFF0C', U'\uFF01', U'\uFF1F', U'!',      U'?',      U'\uFF1B', U';',
      U'\uFF1A', U':',      U'\u3001', U'"',      U'\'',     U'\u201C', U'\u201D', U'\u2018', U'\u2019', U'(',
      U')',      U'\uFF08', U'\uFF09', U'\u300A', U'\u300B', U'\u3008', U'\u3009', U'\u3010', U'\u3011', U'[',
      U']',      U'-',      U'\u2014', U'\u2026', U'\u00B7', U'/',      U'|'};
  return std::find(kSeparators.begin(), kSeparators.end(), c) != kSeparators.end();
}

// Covers the main ideograph block, kana and Hangul syllables. Ideographs outside it, such as
// U+3400, don't count and get the longer minimum length.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Returns a view into the argument, which must outlive it. Text of trim characters alone gives an
// empty view.
std::string_view trim_page_text(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_page_trim_char(decode_utf8_at(s, next))) break;
    begin = next;
  }
  // UTF-8 is decoded forwards, so the end is found by remembering where the last kept character
  // stopped. For " a b " begin is 1 and end moves to 2, then 4, giving "a b".
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    if (!is_page_trim_char(decode_utf8_at(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

bool is_valid_scope(std::string_view scope) {
  if (scope == "user" || scope == "global") return true;
  constexpr std::string_view kBookPrefix = "book:";
  // Trimming only tests that something is left; the scope itself is used with its spaces.
  return scope.starts_with(kBookPrefix) && !trim_page_text(scope.substr(kBookPrefix.size())).empty() &&
         utf16_length(scope) <= kMaxBookScopeUnits;
}

// A JSON integer from 0 up.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  // Parsed JSON holds integers from 0 up as unsigned, while values built in code may be signed, so
  // both forms are accepted. A fraction form such as 20.0 is refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// What a checked query value asks for.
struct PageRequest {
  std::vector<std::string> scopes;  // sorted bytewise, without repeats
  std::string query;                // trimmed
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultLimit;
  std::optional<std::string> expected_revision;
};

// Unknown keys are refused rather than ignored, so a misspelt "offset" cannot quietly answer the
// first page.
PageRequest check_page_request(const nlohmann::json& value) {
  if (!value.is_object()) throw invalid_page_query();
  for (const auto& [key, member] : value.items())
    if (key != "scopes" && key != "query" && key != "limit" && key != "offset" && key != "expectedRevision")
      throw invalid_page_query();
  PageRequest req;
  const auto scopes = value.find("scopes");
  // The limit applies before repeats are removed, so 17 equal scopes are refused.
  if (scopes == value.end() || !scopes->is_array() || scopes->empty() || scopes->size() > kMaxScopes)
    throw invalid_page_query();
  for (const auto& scope : *scopes) {
    if (!scope.is_string() || !is_valid_scope(scope.get_ref<const std::string&>())) throw invalid_page_query();
    req.scopes.push_back(scope.get<std::string>());
  }
  // Scopes are hashed into the revision, so order and repeats must not matter:
  // ["user","global","user"] becomes ["global","user"].
  std::sort(req.scopes.begin(), req.scopes.end());
  req.scopes.erase(std::unique(req.scopes.begin(), req.scopes.end()), req.scopes.end());

  if (const auto query = value.find("query"); query != value.end()) {
    // The length is measured before trimming, so surrounding spaces count.
    if (!query->is_string() || utf16_length(query->get_ref<const std::string&>()) > kMaxQueryUnits)
      throw invalid_page_query();
    req.query = std::string(trim_page_text(query->get_ref<const std::string&>()));
  }
  if (const auto offset = value.find("offset"); offset != value.end()) {
    const auto n = non_negative_integer(*offset);
    if (!n) throw invalid_page_query();
    req.offset = *n;
  }
  if (const auto limit = value.find("limit"); limit != value.end()) {
    const auto n = non_negative_integer(*limit);
    if (!n) throw invalid_page_query();
    req.limit = *n;
  }
  if (req.offset >= kOffsetBound || req.limit < 1 || req.limit > kMaxLimit) throw invalid_page_query();
  if (const auto expected = value.find("expectedRevision"); expected != value.end()) {
    if (!expected->is_string()) throw invalid_page_query();
    const std::string& token = expected->get_ref<const std::string&>();
    // An "mpg1:" token passes the form check but cannot equal an "mpg2:" revision, so its holder
    // gets the conflict that restarts paging instead of an invalid query.
    if (!is_revision_token(token, "mpg1:") && !is_revision_token(token, "mpg2:")) throw invalid_page_query();
    req.expected_revision = token;
  }
  if (req.offset > 0 && !req.expected_revision) throw invalid_page_query();
  return req;
}

// Feeds one length-prefixed part of the digest input: its byte length as 8 bytes big-endian, then it.
void feed_sized(Sha256& digest, std::string_view bytes) {
  // The length keeps the boundaries between parts unambiguous: "ab","c" and "a","bc" feed
  // different bytes. A length of 300 fills the last two bytes with 0x01 and 0x2C.
  std::array<std::uint8_t, 8> size{};
  std::uint64_t n = bytes.size();
  for (std::size_t i = size.size(); i-- > 0; n >>= 8) size[i] = static_cast<std::uint8_t>(n & 0xFF);
  digest.update(std::span<const std::uint8_t>(size));
  digest.update(bytes);
}

// One matching term is enough. The terms must already be lower-case, and an empty list matches
// nothing, so the caller tests for that first.
bool matches_terms(const std::vector<std::string>& terms, std::string_view content) {
  const std::string lowered = unicode_lower(content);
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return lowered.find(term) != std::string::npos; });
}

}  // namespace

std::vector<std::string> memory_query_terms(std::string_view trimmed_query) {
  std::vector<std::string> terms;
  std::string lowered = unicode_lower(trimmed_query);
  if (lowered.empty()) return terms;
  std::string_view text(lowered);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t units = 0;
  bool cjk = false;
  // Adjacent separators close a piece of 0 units, which is dropped by the same minimum. "fix the
  // parser" keeps only "parser" as a piece, next to the whole query.
  const auto close_piece = [&](std::size_t end) {
    if (units >= (cjk ? 2u : 4u)) pieces.emplace_back(text.substr(start, end - start));
    units = 0;
    cjk = false;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8_at(text, pos);
    if (is_page_trim_char(c) || is_page_separator(c)) {
      // The piece ends before the separator and the next one starts after it, whatever the
      // separator's byte length.
      close_piece(at);
      start = pos;
      continue;
    }
    // Characters above U+FFFF take two UTF-16 units.
    units += c > 0xFFFF ? 2 : 1;
    cjk = cjk || is_cjk(c);
  }
  // The last piece has no separator after it to close it.
  close_piece(text.size());
  terms.reserve(pieces.size() + 1);
  // text points into lowered and must not be used after this move; the pieces are copies and stay
  // valid.
  terms.push_back(std::move(lowered));
  for (auto& piece : pieces) terms.push_back(std::move(piece));
  return terms;
}

MemoryPage query_memory_page(sql::Connection& conn, const nlohmann::json& query) {
  const PageRequest req = check_page_request(query);
  const std::vector<std::string> terms = memory_query_terms(req.query);

  // Serves both as digest input and as the array that json_each unpacks in the SQL.
  std::string scopes_json;
  {
    json::Writer w(scopes_json);
    w.begin_array();
    for (const auto& scope : req.scopes) w.string(scope);
    w.end_array();
  }
  std::string query_json;
  json::append_escaped_string(query_json, req.query);
  // Offset and limit stay out of the digest, so all pages of an unchanged result share one
  // revision, even if the page size changes.
  Sha256 digest;
  digest.update(kMemoryPageTag);
  feed_sized(digest, scopes_json);
  feed_sized(digest, query_json);

  MemoryPage page;
  page.offset = req.offset;
  std::size_t scanned_rows = 0;
  std::size_t scanned_bytes = 0;
  std::size_t page_bytes = 0;
  bool page_closed = false;
  std::uint64_t matches = 0;
  std::string record_json;
  {
    // The id as last key settles ties, so that offsets mean the same row on the next call.
    auto st = db::prepare_cached_statement(
        conn,
        "SELECT * FROM memories WHERE status='active' AND scope IN (SELECT value FROM json_each(?1)) "
        "ORDER BY pinned<>0 DESC, importance DESC, updated_at DESC, id ASC");
    db::detail::ResetOnExit reset{*st};
    db::detail::bind_params(*st, {scopes_json});
    while (st->step()) {
      // Rows are counted before the text match, so a query with few matches can still exceed the
      // budget in a large scope.
      if (++scanned_rows > kMemoryScanRowBudget)
        throw CommandError::memory_input_budget_exceeded("Memory scan exceeds its row budget");
      Memory memory = read_memory_row_within_budget(db::Row(*st));
      record_json.clear();
      json::encode_json_text_into(record_json, memory);
      scanned_bytes = add_budget_bytes(scanned_bytes, record_json.size());
      if (scanned_bytes > kMemoryScanByteBudget)
        throw CommandError::memory_input_budget_exceeded("Memory scan exceeds its byte budget");
      if (!terms.empty() && !matches_terms(terms, memory.content)) continue;
      // Fed before the window test, so matches outside this page count towards the revision too.
      feed_sized(digest, record_json);
      if (matches >= req.offset && page.items.size() < req.limit && !page_closed) {
        if (page_bytes + record_json.size() <= kMemoryPageByteBudget) {
          page.items.push_back(std::move(memory));
          page_bytes += record_json.size();
        } else {
          // Closes the page for good. A smaller later record must not slip in, because the next
          // offset assumes that the items are consecutive matches.
          page_closed = true;
        }
      }
      ++matches;
    }
  }
  page.revision = "mpg2:" + digest.finish_hex();
  // Compared before the offset is judged, so a list that shrank answers a conflict and not an
  // invalid query.
  if (req.expected_revision && *req.expected_revision != page.revision)
    throw CommandError::memory_conflict("Memory results changed; restart pagination");
  // An offset equal to the match count is allowed and gives an empty page.
  if (req.offset > matches) throw invalid_page_query();
  page.total = matches;
  // With 45 matches, offset 20 and 20 items give 40; from there 5 items reach 45 and no next
  // offset is set.
  if (const std::uint64_t next = req.offset + page.items.size(); next < matches) page.next_offset = next;
  return page;
}

MemoryPage run_memory_page_transaction(sql::Connection& conn, const nlohmann::json& query) {
  // A deferred transaction takes no lock until its first read, so a refused query ends without
  // having taken one.
  return sql::in_deferred_transaction(conn, [&] { return query_memory_page(conn, query); });
}

}  // namespace qm::assistant
