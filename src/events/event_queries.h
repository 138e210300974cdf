// The shared single-row reads of the domain event log and the one conversion of a `domain_events` row
// into an `EventRow`. Every query runs in the frame of db/query.h: prepared for the call (unless the
// caller hands in its own statement), parameters checked and bound in order, columns converted by the
// frame's typed reads, every failure thrown as the CommandError of map_db_error.
//
// Read-only; the caller holds the connection (the `Db` lock for the main connection) and may run them
// inside or outside its own transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "db/query.h"

namespace qm::events {

// The one conversion of a whole `domain_events` row (any column order; columns found by name). Columns
// are read in a fixed order (payload_json, id, type, the stamp, then the optional ones) and the first
// that fails ends the conversion. A stored payload that does not parse reads as JSON null; no default is
// filled in for NULL optional columns.
EventRow domain_event_from_row(const db::Row& row);
// The conversion of one row of an event page (replay pages, migration replays, reading time rebuild).
inline EventRow map_event_page_row(const db::Row& row) { return domain_event_from_row(row); }

// ---- existence of an event id -----------------------------------------------------------------------
// "SELECT EXISTS(SELECT 1 FROM domain_events WHERE id=?1)", one name per store module that runs it.
bool query_event_exists_for_digest(sql::Connection& conn, std::string_view event_id);
bool query_event_exists_for_memory_mutation(sql::Connection& conn, std::string_view event_id);
bool query_event_exists_for_guard(sql::Connection& conn, std::string_view event_id);
bool query_event_exists_for_maintenance(sql::Connection& conn, std::string_view event_id);
bool query_event_exists_for_classification(sql::Connection& conn, std::string_view event_id);
bool query_event_exists_for_log(sql::Connection& conn, std::string_view event_id);

// ---- other event lookups ----------------------------------------------------------------------------

// Some lifecycle event of the book, or a digest of that chapter, stamped at or after `at`.
bool query_book_digest_source_event_exists(sql::Connection& conn, std::string_view book_id,
                                           std::int64_t chapter_index, const Hlc& at);
// The memory row or the event already exists.
bool query_memory_or_event_exists(sql::Connection& conn, std::string_view memory_id, std::string_view event_id);

// "SELECT 1 FROM domain_events WHERE id=?1": the caller prepares it once (kEventIdCommittedSql) and runs it
// for one id after another; true when the id is in the log.
inline constexpr std::string_view kEventIdCommittedSql = "SELECT 1 FROM domain_events WHERE id=?1";
bool query_event_id_committed(sql::Statement& st, std::string_view event_id);

// Id of the most recently inserted (largest rowid, not newest stamp) event of the memory; absent if none.
std::optional<std::string> query_last_memory_event_id(sql::Connection& conn, std::string_view memory_id);
// The same on a statement of kLastMemoryEventIdSql the caller keeps for many memories.
inline constexpr std::string_view kLastMemoryEventIdSql =
    "SELECT id FROM domain_events WHERE aggregate_type='memory' AND aggregate_id=?1 ORDER BY rowid DESC LIMIT 1";
std::optional<std::string> query_last_memory_event_id(sql::Statement& st, std::string_view memory_id);
// Id of the most recently inserted chapter digest event of that chapter of the book; absent if none.
std::optional<std::string> query_last_chapter_digest_event_id(sql::Connection& conn, std::string_view book_id,
                                                              std::int64_t chapter_index);

// "SELECT * FROM domain_events WHERE id=?1", prepared once by the caller (kDomainEventByIdSql) on the
// connection it reads from; a missing id fails with "Query returned no rows".
inline constexpr std::string_view kDomainEventByIdSql = "SELECT * FROM domain_events WHERE id=?1";
EventRow query_domain_event_by_id(sql::Statement& st, std::string_view event_id);

// ---- device ------------------------------------------------------------------------------------------

// "SELECT device_id FROM local_device WHERE id=1": absent when the row is missing.
std::optional<std::string> query_local_device_id_for_guard(sql::Connection& conn);

}  // namespace qm::events
