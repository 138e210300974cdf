/*
 * Checks a chapter digest event, records it only against the state its writer saw, and later
 * answers whether a given event was stored. A caller gets a revision token from
 * inspect_book_digest and passes it to commit_book_digest, which recomputes the token in its own
 * write transaction, appends the event and compares the projected row with the request. Both build
 * the token through read_book_digest_state, so the two sides hash the same material. Malformed
 * input ends in invalid_digest, and a state that has moved on ends in digest_conflict.
 */
#include "assistant/book_digest.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <tuple>

#include "blobs/blob_queries.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/projector_payload.h"
#include "assistant/book_classification.h"
#include "json/decode_error.h"
#include "json/encode.h"
#include "json/value.h"
#include "json/writer.h"
#include "library/book_id.h"
#include "library/library_queries.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kDigestedEventType = "book.chapterDigested";
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1, the largest exact integer of a page
constexpr std::size_t kMaxListEntries = 12;
constexpr std::string_view kVirtualPrefix = "virtual:sha256:";

CommandError invalid_digest() { return CommandError::memory_invalid_input("Invalid conditional chapter digest"); }
CommandError digest_conflict() {
  return CommandError::memory_conflict("Chapter digest or classification changed during generation");
}

using events::payload_member;

bool is_chapter_index(std::int64_t index) { return index >= 0 && index <= kMaxSafeInteger; }

// An integer (never a float) from `min` to 2^53 - 1.
std::optional<std::int64_t> safe_integer(const nlohmann::json* v, std::int64_t min) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  std::int64_t n = 0;
  // The range test must come before the cast: an unsigned 18446744073709551615 would turn into -1
  // as a signed value and be judged as the wrong number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else {
    n = v->get<std::int64_t>();
  }
  if (n < min || n > kMaxSafeInteger) return std::nullopt;
  return n;
}

// Trimming serves the test only. A text of spaces is refused, while " Ann " passes and is kept
// with its spaces.
bool is_nonblank_string(const nlohmann::json* v) {
  return v != nullptr && v->is_string() && !trim_unicode_white_space(v->get_ref<const std::string&>()).empty();
}

// An object holding the required non-blank strings, optionally a "note" string and, where allowed,
// an "aliases" list of non-blank strings, and nothing else.
bool is_entry(const nlohmann::json& entry, std::initializer_list<std::string_view> required, bool aliases_allowed) {
  if (!entry.is_object()) return false;
  // Counts the members that were recognised, so that the size comparison at the end refuses
  // unknown ones without listing them. For {"name":"Ann","note":"x","age":3} known reaches 2 but
  // the size is 3, so the entry is refused.
  std::size_t known = 0;
  for (const std::string_view key : required) {
    if (!is_nonblank_string(payload_member(entry, key))) return false;
    ++known;
  }
  if (const auto* note = payload_member(entry, "note")) {
    if (!note->is_string()) return false;
    ++known;
  }
  // Where aliases are not allowed the member is left uncounted, so a relation carrying one fails
  // the final size comparison. An empty aliases list is accepted.
  if (const auto* aliases = payload_member(entry, "aliases"); aliases != nullptr && aliases_allowed) {
    if (!aliases->is_array()) return false;
    for (const auto& alias : *aliases)
      if (!is_nonblank_string(&alias)) return false;
    ++known;
  }
  return entry.size() == known;
}

// An empty list passes and so does one of 12 entries; 13 entries or a missing list fail.
bool is_entry_list(const nlohmann::json* list, std::initializer_list<std::string_view> required, bool aliases_allowed) {
  if (list == nullptr || !list->is_array() || list->size() > kMaxListEntries) return false;
  for (const auto& entry : *list)
    if (!is_entry(entry, required, aliases_allowed)) return false;
  return true;
}

// What a checked digest event asks for.
struct DigestRequest {
  std::string book_id;
  std::int64_t chapter_index = 0;
  std::optional<std::string> chapter_href;
  std::string flavor;
  std::string summary;
  std::string characters_json;
  std::string relations_json;
  std::int64_t digest_version = 1;
  std::string content_version;
};

// Every check that needs no database. Any failure is the one invalid-input error.
DigestRequest check_digest_request(const events::EventRow& event, std::string_view expected_revision) {
  const nlohmann::json& p = event.payload;
  if (!p.is_object()) throw invalid_digest();
  const auto* book_id = payload_member(p, "bookId");
  const auto* flavor = payload_member(p, "flavor");
  const auto chapter_index = safe_integer(payload_member(p, "chapterIndex"), 0);
  if (book_id == nullptr || !book_id->is_string() || !chapter_index || flavor == nullptr || !flavor->is_string())
    throw invalid_digest();
  DigestRequest req;
  req.book_id = book_id->get<std::string>();
  req.chapter_index = *chapter_index;
  req.flavor = flavor->get<std::string>();
  if (!library::is_valid_book_id(req.book_id)) throw invalid_digest();
  if (req.flavor != "narrative" && req.flavor != "expository") throw invalid_digest();
  // The envelope has to name the same book as the payload. An event without an aggregate id fails
  // here too, since an absent optional never equals a string.
  if (event.id.empty() || event.type != kDigestedEventType || event.aggregate_type != "book" ||
      event.aggregate_id != req.book_id)
    throw invalid_digest();

  const auto* summary = payload_member(p, "summary");
  if (!is_nonblank_string(summary)) throw invalid_digest();
  req.summary = summary->get<std::string>();
  const auto* characters = payload_member(p, "characters");
  const auto* relations = payload_member(p, "relations");
  if (!is_entry_list(characters, {"name"}, true) || !is_entry_list(relations, {"from", "kind", "to"}, false))
    throw invalid_digest();
  const auto digest_version = safe_integer(payload_member(p, "digestVersion"), 1);
  if (!digest_version) throw invalid_digest();
  req.digest_version = *digest_version;
  // With chapterHref the count becomes 9. A payload that lacks contentVersion but has one unknown
  // member also reaches 8 and passes the size test, which is why contentVersion still needs its
  // own presence test further down. A new payload member must be counted here or every event
  // carrying it is refused.
  std::size_t members = 8;  // the required ones, all present by now but contentVersion, checked below
  if (const auto* href = payload_member(p, "chapterHref")) {
    if (!href->is_string()) throw invalid_digest();
    req.chapter_href = href->get<std::string>();
    ++members;
  }
  if (p.size() != members) throw invalid_digest();
  if (!is_revision_token(expected_revision, "bdg1:")) throw invalid_digest();
  const auto* content_version = payload_member(p, "contentVersion");
  if (content_version == nullptr || !content_version->is_string()) throw invalid_digest();
  req.content_version = content_version->get<std::string>();
  if (req.content_version.size() < 7 || req.content_version.size() > 1024 ||
      !(req.content_version.starts_with("sha256:") || req.content_version.starts_with(kVirtualPrefix)))
    throw invalid_digest();
  if (events::payload_text(p).size() > kDigestByteBudget) throw invalid_digest();
  // The projector stores the lists in this same compact form; the read-back compares against it.
  req.characters_json = json::write_json(*characters);
  req.relations_json = json::write_json(*relations);
  return req;
}

// Hashes the JSON text of a fixed sequence of values, so a change in any one of them gives a
// different token. Reordering or adding values changes the token of an unchanged chapter, and
// commits holding an earlier token then end in a conflict.
std::string digest_revision(std::string_view book_id, std::int64_t chapter_index, std::string_view classification,
                            const std::optional<std::string>& content_version,
                            const std::optional<assistant::ChapterDigestRow>& row,
                            const std::optional<std::string>& newest_event_id) {
  // The row's columns as an array in the order they are read, or null without a row.
  const auto columns = [](const assistant::ChapterDigestRow& r) {
    return std::tie(r.chapter_href, r.summary, r.characters_json, r.relations_json, r.digest_version, r.flavor,
                    r.updated_at, r.content_version);
  };
  using Columns = decltype(columns(*row));
  // The tuple holds references into `row` and copies nothing, so it must not outlive this call.
  const std::optional<Columns> row_columns = row ? std::optional<Columns>(columns(*row)) : std::nullopt;
  const std::string material = json::encode_json_text(
      std::tie(book_id, chapter_index, classification, content_version, row_columns, newest_event_id));
  return "bdg1:" + sha256_hex(material);
}

// updated_at is left out because the request carries no such value. A stored row without flavor or
// content version never matches, as the request has both.
bool row_matches(const assistant::ChapterDigestRow& row, const DigestRequest& req) {
  return row.chapter_href == req.chapter_href && row.summary == req.summary &&
         row.characters_json == req.characters_json && row.relations_json == req.relations_json &&
         row.digest_version == req.digest_version && row.flavor == req.flavor &&
         row.content_version == req.content_version;
}

}  // namespace

std::optional<std::string> book_content_version(sql::Connection& conn, std::string_view book_id) {
  const std::string key = "bookfile:" + std::string(book_id);
  const auto sha256 = blobs::query_blob_sha256_for_digest(conn, key);
  if (!sha256) return std::nullopt;
  return "sha256:" + *sha256;
}

std::optional<assistant::ChapterDigestRow> read_chapter_digest_budgeted(sql::Connection& conn, std::string_view book_id,
                                                                      std::int64_t chapter_index) {
  // Measured first, so that an oversized row is refused without being loaded.
  if (assistant::query_chapter_digest_size(conn, book_id, chapter_index) > static_cast<std::int64_t>(kDigestByteBudget))
    throw CommandError::memory_input_budget_exceeded("Digest row exceeds its read budget");
  return assistant::query_chapter_digest_row(conn, book_id, chapter_index);
}

// Makes several separate reads and opens no transaction, so the caller must hold one; otherwise a
// write between the reads could yield a token for a state that never existed.
std::optional<BookDigestReceipt> read_book_digest_state(sql::Connection& conn, std::string_view book_id,
                                                        std::int64_t chapter_index) {
  const auto classification = read_book_classification(conn, book_id);
  if (!classification) return std::nullopt;
  const auto row = read_chapter_digest_budgeted(conn, book_id, chapter_index);
  const auto newest_event_id = events::query_last_chapter_digest_event_id(conn, book_id, chapter_index);
  auto content_version = book_content_version(conn, book_id);
  BookDigestReceipt state;
  state.book_id = std::string(book_id);
  state.chapter_index = chapter_index;
  state.flavor = classification->narrativity.value_or("narrative");
  state.revision =
      digest_revision(book_id, chapter_index, classification->revision, content_version, row, newest_event_id);
  // Moved only after digest_revision has read it; the other order would hash an emptied text.
  state.content_version = std::move(content_version);
  return state;
}

std::optional<BookDigestReceipt> inspect_book_digest(sql::Connection& conn, std::string_view book_id,
                                                     std::int64_t chapter_index) {
  if (!library::is_valid_book_id(book_id) || !is_chapter_index(chapter_index)) throw invalid_digest();
  // The deferred transaction gives all the reads one snapshot without taking the write lock.
  return sql::in_deferred_transaction(conn, [&] { return read_book_digest_state(conn, book_id, chapter_index); });
}

BookDigestReceipt commit_book_digest(sql::Connection& conn, const events::EventRow& event,
                                     std::string_view expected_revision) {
  // Runs before the transaction, so a malformed event never takes the write lock.
  const DigestRequest req = check_digest_request(event, expected_revision);
  // Takes the write lock before the first read, so no other connection can change the book between
  // the checks and the append. An exception thrown inside undoes the append as well.
  return sql::in_immediate_transaction(conn, [&] {
    const auto format = library::query_book_format(conn, req.book_id);
    if (!format) throw CommandError::reader_book_not_found("Book not found");
    if (*format == "virtual") {
      // A virtual book has no file of ours: its writer names the version it read.
      if (!req.content_version.starts_with(kVirtualPrefix)) throw digest_conflict();
    } else if (book_content_version(conn, req.book_id) != req.content_version) {
      throw digest_conflict();
    }
    const auto state = read_book_digest_state(conn, req.book_id, req.chapter_index);
    if (!state) throw CommandError::reader_book_not_found("Book not found");
    // Flavor is compared separately because the token only proves that the classification is
    // unchanged, not that the event was written for its flavor.
    if (state->revision != expected_revision || state->flavor != req.flavor) throw digest_conflict();
    // The token covers the newest event's id but not its stamp, so the order against event.hlc
    // needs a test of its own.
    if (events::query_book_digest_source_event_exists(conn, req.book_id, req.chapter_index, event.hlc))
      throw digest_conflict();
    // A used id is invalid input, not a conflict, so a new token does not help. A writer unsure
    // whether its first attempt arrived asks digest_receipt_matches and does not commit again.
    if (events::query_event_exists_for_digest(conn, event.id)) throw invalid_digest();

    events::append_and_apply_event(conn, event, "Incomplete digest commit");
    // Reads back what the projector really stored. A missing or different row throws while the
    // transaction is open, so the event is not kept without its digest.
    const auto row = read_chapter_digest_budgeted(conn, req.book_id, req.chapter_index);
    if (!row || !row_matches(*row, req)) throw digest_conflict();
    // Read again because the append changed the row and the newest event. The receipt therefore
    // carries the new revision, which can serve as the expected one of the next commit.
    auto after = read_book_digest_state(conn, req.book_id, req.chapter_index);
    if (!after || after->flavor != req.flavor) throw digest_conflict();
    return std::move(*after);
  });
}

void check_digest_receipt_event(const events::EventRow& event) {
  // Any id a commit accepts is accepted here, so that every committed digest can be confirmed.
  if (event.type != kDigestedEventType || event.id.empty() ||
      events::payload_text(event.payload).size() > kDigestByteBudget)
    throw invalid_digest();
}

// Compares parsed values and not texts, so {"a":1,"b":2} matches {"b":2,"a":1}. No stored event
// and a stored event with another payload both give false.
bool digest_receipt_matches(sql::Connection& conn, const events::EventRow& event) {
  const auto stored = assistant::query_chapter_digest_event_payload(conn, event.id, event.aggregate_id);
  if (!stored) return false;
  nlohmann::json value;
  try {
    value = json::parse_json(*stored);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
  return json::value_equal(value, event.payload);
}

}  // namespace qm::assistant
