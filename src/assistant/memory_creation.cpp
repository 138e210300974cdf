/*
 * Turns a creation event into a stored memory by appending it to the event log and applying it,
 * without inserting into the memories table directly. The event's form is checked and its content
 * key computed before the transaction opens; the checks that depend on stored data run inside it.
 * Their order decides the answer: an active duplicate comes before suppression, and both come
 * before the test for reused ids.
 */
#include "assistant/memory_creation.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "assistant/memory_store.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/local_event_guard.h"
#include "events/projector_payload.h"
#include "library/book_id.h"
#include "library/library_queries.h"

namespace qm::assistant {

namespace {

constexpr std::size_t kMaxNewMemoryIdUnits = 256;
constexpr std::size_t kMaxNewContentUnits = 16000;
constexpr std::size_t kAdmissionRowBudget = 10000;
constexpr std::size_t kAdmissionByteBudget = 8388608;
constexpr std::string_view kBookScopePrefix = "book:";

CommandError invalid_new_memory() { return CommandError::memory_invalid_input("Invalid new memory"); }
CommandError admission_over_budget() {
  return CommandError::memory_input_budget_exceeded("Memory admission read set exceeds its budget");
}

// An absent member and one of another type both give null. The pointer refers into the payload, so
// it is valid only while the payload is alive and unchanged.
const std::string* string_member(const nlohmann::json& payload, std::string_view key) {
  const nlohmann::json* v = events::payload_member(payload, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// What a checked creation event asks for.
struct NewMemory {
  std::string memory_id;
  std::string scope;  // the scope column's text: "user", "global" or "book:" + the book id as sent
  std::string content;
};

NewMemory check_new_memory(const events::EventRow& event) {
  const nlohmann::json& p = event.payload;
  if (!p.is_object()) throw invalid_new_memory();
  const std::string* content = string_member(p, "content");
  const std::string* memory_id = string_member(p, "memoryId");
  const std::string* kind = string_member(p, "kind");
  const std::string* scope = string_member(p, "scope");
  if (content == nullptr || memory_id == nullptr || kind == nullptr || scope == nullptr) throw invalid_new_memory();
  NewMemory req;
  if (*scope == "user" || *scope == "global") {
    req.scope = *scope;
  } else if (*scope == "book") {
    const std::string* book_id = string_member(p, "bookId");
    if (book_id == nullptr || !library::is_valid_book_id(*book_id)) throw invalid_new_memory();
    req.scope = std::string(kBookScopePrefix) + *book_id;
  } else {
    throw invalid_new_memory();
  }
  if (!is_nonblank_within(*memory_id, kMaxNewMemoryIdUnits) || !is_nonblank_within(*content, kMaxNewContentUnits))
    throw invalid_new_memory();
  if (*kind != "preference" && *kind != "insight" && *kind != "summary" && *kind != "fact") throw invalid_new_memory();
  // The aggregate id must equal the payload's memoryId, so that the event is logged under the same
  // memory it creates.
  if (event.type != "memory.promoted" || event.origin != "agent" || event.aggregate_type != "memory" ||
      event.aggregate_id != *memory_id || event.id.empty())
    throw invalid_new_memory();
  // The set of keys is closed: a payload with any other member is refused rather than logged with
  // it.
  for (const auto& [key, value] : p.items())
    if (key != "memoryId" && key != "scope" && key != "bookId" && key != "kind" && key != "content" &&
        key != "importance")
      throw invalid_new_memory();
  if (const nlohmann::json* importance = events::payload_member(p, "importance")) {
    if (!importance->is_number()) throw invalid_new_memory();
    const double v = importance->get<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(v >= 0 && v <= 1)) throw invalid_new_memory();
  }
  // A bookId is refused with the user and global scopes, where it would otherwise be logged
  // without having been checked.
  if (events::payload_member(p, "bookId") != nullptr && !req.scope.starts_with(kBookScopePrefix))
    throw invalid_new_memory();
  req.memory_id = *memory_id;
  req.content = *content;
  return req;
}

// What the scan of the admission read set found.
struct Admission {
  std::optional<Memory> active_duplicate;  // the one with the smallest id
  bool suppressed = false;
};

Admission scan_admission_set(sql::Connection& conn, const NewMemory& req, const std::string& key, bool automatic) {
  Admission found;
  // The order by id is what makes the first active match the one with the smallest id.
  auto st = db::prepare_statement(
      conn, "SELECT * FROM memories WHERE scope=?1 AND status IN ('active','forgotten') ORDER BY id");
  db::detail::ResetOnExit reset{st};
  db::detail::bind_params(st, {req.scope});
  const int content_column = st.column_index("content");
  std::size_t rows = 0;
  std::size_t bytes = 0;
  while (st.step()) {
    if (content_column < 0 || st.column_type(content_column) != SQLITE_TEXT) throw invalid_new_memory();
    const std::string_view content = st.column_text(content_column);
    if (!is_valid_utf8(content)) throw invalid_new_memory();
    bytes = add_budget_bytes(bytes, content.size());
    // The budget covers every scanned row, matching or not. The row count is tested before it is
    // raised, so 10000 rows pass and one more fails; a total of exactly 8388608 bytes still
    // passes.
    if (content.size() > kMemoryRowByteBudget || rows == kAdmissionRowBudget || bytes > kAdmissionByteBudget)
      throw admission_over_budget();
    ++rows;
    // Keys are computed from the stored content during the scan, and only a row with an equal key
    // is read in full.
    if (memory_content_key(content) != key) continue;
    Memory row = read_memory_row_within_budget(db::Row(st));
    // The scan goes on after a match, so the budget applies to the whole set whatever the position
    // of the duplicate. Suppression is looked up only for automatic requests; an explicit one may
    // create forgotten content anew.
    if (row.status == "active") {
      if (!found.active_duplicate) found.active_duplicate = std::move(row);
    } else if (row.status == "forgotten" && automatic && query_memory_suppressed(conn, row.id)) {
      found.suppressed = true;
    }
  }
  return found;
}

}  // namespace

// A separator is written only when another character follows it, so leading and trailing white
// space vanish: two spaces, "Hello", a tab, a space, "World" and a newline give "hello world".
std::string memory_content_key(std::string_view content) {
  std::string folded;
  folded.reserve(content.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < content.size();) {
    const std::size_t at = pos;
    if (is_unicode_white_space(decode_utf8_at(content, pos))) {
      pending_space = !folded.empty();
      continue;
    }
    if (pending_space) folded += ' ';
    pending_space = false;
    // Decoding moves pos past one character, so the bytes from at to pos are that character,
    // copied unchanged.
    folded.append(content.substr(at, pos - at));
  }
  // The text is lower-cased as a whole, because the form of a sigma depends on the characters
  // around it.
  return unicode_lower(folded);
}

MemoryCreation create_memory(sql::Connection& conn, const events::EventRow& event, bool automatic) {
  const NewMemory req = check_new_memory(event);
  const std::string key = memory_content_key(req.content);
  return sql::in_immediate_transaction(conn, [&] {
    // Testing the book under the write lock keeps it from being removed before the memory is
    // committed. The prefix is cut off first, so "book:42" looks up "42".
    if (req.scope.starts_with(kBookScopePrefix) &&
        !library::query_book_exists_for_memory(conn, std::string_view(req.scope).substr(kBookScopePrefix.size())))
      throw CommandError::library_book_not_found("Memory source book no longer exists");
    Admission found = scan_admission_set(conn, req, key, automatic);
    // Nothing is written for a duplicate: the transaction ends having only read.
    if (found.active_duplicate) return MemoryCreation{std::move(*found.active_duplicate), false};
    if (found.suppressed)
      throw CommandError::memory_forgotten_suppressed("Automatic extraction must not recreate a forgotten memory");
    // A memory id is never reused, whatever the status of the row that holds it, and neither is an event id.
    if (events::query_memory_or_event_exists(conn, req.memory_id, event.id)) throw invalid_new_memory();
    // The event is a decision of this device's page: its stamp must be this device's and follow the log.
    events::check_local_decision_clock(conn, event);
    events::append_and_apply_event(conn, event, "Incomplete memory creation");
    // The row is read back after the event was applied, so the caller receives the memory as
    // stored, not as requested.
    return MemoryCreation{query_memory_row_by_id(conn, req.memory_id), true};
  });
}

}  // namespace qm::assistant
