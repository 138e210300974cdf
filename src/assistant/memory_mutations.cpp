/*
 * Turns a memory row and the id of its last event into a revision token, and lets a writer append
 * an event only if the token it presents still matches. Event and token form are checked first,
 * without the database; then one immediate transaction re-reads the memory, compares tokens,
 * appends the event and reads the memory again for its new token. Single reads, inspection and
 * mutation all go through ActiveMemoryReader, so they compute the token the same way.
 */
#include "assistant/memory_mutations.h"

#include <nlohmann/json.hpp>

#include <tuple>

#include "assistant/book_classification.h"
#include "core/command_error.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/local_event_guard.h"
#include "events/projector_payload.h"
#include "json/encode.h"

namespace qm::assistant {

namespace {

constexpr std::size_t kMaxMemoryIdUnits = 256;
constexpr std::size_t kMaxRevisedContentUnits = 16000;

CommandError invalid_mutation() { return CommandError::memory_invalid_input("Invalid conditional memory operation"); }

// A null pointer stands for an absent member and fails, so callers can pass a payload lookup
// straight in.
bool is_bounded_nonblank(const nlohmann::json* v, std::size_t max_units) {
  return v != nullptr && v->is_string() && is_nonblank_within(v->get_ref<const std::string&>(), max_units);
}

bool is_exact_text(const nlohmann::json* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

// The memory id of a well-formed mutation event; every rule broken is the one invalid-input error.
std::string check_mutation_event(const events::EventRow& event) {
  const nlohmann::json& p = event.payload;
  if (!p.is_object()) throw invalid_mutation();
  const nlohmann::json* memory_id = events::payload_member(p, "memoryId");
  if (!is_bounded_nonblank(memory_id, kMaxMemoryIdUnits)) throw invalid_mutation();
  const std::string& id = memory_id->get_ref<const std::string&>();
  // The payload and the envelope must name the same memory, because the revision check reads the
  // memory by the payload's id while the event is filed under the aggregate id.
  if (event.aggregate_type != "memory" || event.aggregate_id != id || event.id.empty()) throw invalid_mutation();
  // Stays false for a type outside the three below, so any other event ends in the same refusal as
  // a bad member.
  bool valid = false;
  std::string_view member;
  if (event.type == "memory.revised") {
    member = "content";
    valid = is_bounded_nonblank(events::payload_member(p, member), kMaxRevisedContentUnits);
  } else if (event.type == "memory.feedback") {
    member = "signal";
    valid = is_exact_text(events::payload_member(p, member), "pin") ||
            is_exact_text(events::payload_member(p, member), "unpin");
  } else if (event.type == "memory.forgotten") {
    member = "reason";
    valid = is_exact_text(events::payload_member(p, member), "user");
  }
  // Both members are present by now, so two members means nothing else.
  if (!valid || p.size() != 2) throw invalid_mutation();
  return id;
}

}  // namespace

std::string memory_revision(const Memory& memory, const std::optional<std::string>& last_event_id) {
  // The hashed text sized once: the memory's texts, plus the keys, numbers and the event id.
  std::string text;
  text.reserve(256 + memory.id.size() + memory.scope.size() + memory.kind.size() + memory.content.size() +
               memory.status.size() + memory.created_at.size() + memory.updated_at.size() +
               (last_event_id ? last_event_id->size() : 0));
  json::Writer writer(text);
  // The tie encodes as a two-element array. Hashing the event id next to the memory means that a
  // new last event changes the token even if it leaves the memory's own fields as they were.
  json::write_value(writer, std::tie(memory, last_event_id));
  const Sha256Digest digest = Sha256().update(text).finish();
  std::string revision;
  revision.reserve(5 + 2 * digest.size());
  revision += "mem1:";
  for (const std::uint8_t byte : digest) {
    // High half of the byte first: 0xAF gives "a", then "f".
    revision += kLowerHexDigits[byte >> 4];
    revision += kLowerHexDigits[byte & 0x0F];
  }
  return revision;
}

// Members are initialised in declaration order, not in the order of this list. columns_ reads
// *row_, so row_ has to stay declared before it.
ActiveMemoryReader::ActiveMemoryReader(sql::Connection& conn)
    : row_(db::prepare_cached_statement(conn, "SELECT * FROM memories WHERE id=?1 AND status='active'")),
      conn_(&conn),
      columns_(find_memory_columns(*row_)) {}

std::optional<MemoryInspection> ActiveMemoryReader::operator()(std::string_view memory_id) {
  std::optional<Memory> memory = db::query_row_optional(*row_, {memory_id}, [&](const db::Row& r) {
    // With no column positions at hand, the row goes to the reader that takes none.
    return columns_ ? read_memory_row_within_budget_at(r, *columns_) : read_memory_row_within_budget(r);
  });
  if (!memory) return std::nullopt;
  // Prepared on the first memory found, as a single read always did.
  if (!last_event_) last_event_.emplace(db::prepare_cached_statement(*conn_, events::kLastMemoryEventIdSql));
  const std::optional<std::string> last_event_id = events::query_last_memory_event_id(**last_event_, memory_id);
  // Hashed before the memory is moved into the answer; after the move its texts could be empty and
  // the token wrong.
  std::string revision = memory_revision(*memory, last_event_id);
  return MemoryInspection{std::move(*memory), std::move(revision)};
}

// Builds a reader for a single id. A caller with many ids should keep one ActiveMemoryReader,
// which looks the columns up once.
std::optional<MemoryInspection> read_active_memory(sql::Connection& conn, std::string_view memory_id) {
  return ActiveMemoryReader(conn)(memory_id);
}

MemoryCommit apply_memory_mutation(sql::Connection& conn, const events::EventRow& event,
                                   std::string_view expected_revision) {
  // Both form checks run before the transaction, so a malformed request never takes the write
  // lock.
  std::string memory_id = check_mutation_event(event);
  if (!is_revision_token(expected_revision, "mem1:")) throw invalid_mutation();
  // An immediate transaction holds SQLite's write lock from the start, so no other connection can
  // change the memory between the revision check and the append.
  return sql::in_immediate_transaction(conn, [&] {
    const auto current = read_active_memory(conn, memory_id);
    if (!current) throw CommandError::memory_not_found("Memory is no longer active");
    if (current->revision != expected_revision) throw CommandError::memory_conflict("Memory changed since it was read");
    if (events::query_event_exists_for_memory_mutation(conn, event.id)) throw invalid_mutation();
    // The event is a decision of this device's page: its stamp must be this device's and follow the log.
    events::check_local_decision_clock(conn, event);
    events::append_and_apply_event(conn, event, "Incomplete memory feedback commit");
    // Read again rather than derived, since the token depends on the row as applied and on the new
    // event's id. A forgotten memory is not found here, which leaves the revision empty.
    auto after = read_active_memory(conn, memory_id);
    return MemoryCommit{std::move(memory_id), after ? std::optional<std::string>(std::move(after->revision))
                                                    : std::nullopt};
  });
}

std::optional<MemoryInspection> inspect_memory(sql::Connection& conn, std::string_view memory_id) {
  if (!is_nonblank_within(memory_id, kMaxMemoryIdUnits)) throw invalid_mutation();
  // The row and its last event id come from two statements; the transaction makes them see one
  // state, so the token matches the memory returned.
  return sql::in_deferred_transaction(conn, [&] { return read_active_memory(conn, memory_id); });
}

}  // namespace qm::assistant
