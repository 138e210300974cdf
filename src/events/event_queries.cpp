/*
 * Answers small questions about the event log on the caller's connection: whether an event is
 * stored, which event of a memory or chapter is the latest, and what a stored row says. Nothing
 * here writes. The functions that take a `sql::Statement` run one the caller has prepared, so its
 * SQL must fit the values bound and the columns read; the others prepare their own. Full rows go
 * through `domain_event_from_row`, which reads columns by name and so also serves `SELECT *`.
 */
#include "events/event_queries.h"

#include <nlohmann/json.hpp>

#include "events/hlc.h"
#include "json/decode_error.h"
#include "json/value.h"

namespace qm::events {

using db::Row;

EventRow domain_event_from_row(const Row& row) {
  EventRow e;
  const std::string payload_text = row.text("payload_json");
  // A damaged payload must never make the log unreadable: it reads as null, the rest of the row intact.
  try {
    e.payload = json::parse_json(payload_text);
  } catch (const json::DecodeError&) {
    // Null is no object, so `insert_domain_event` would refuse this row as a new event; code
    // reading payload members has to allow for it.
    e.payload = nullptr;
  }
  e.id = row.text("id");
  e.type = row.text("type");
  e.hlc = hlc_from_named_columns(row);
  // Absent values stay absent here; the defaults (version 1, 'local', 'user') are filled in by the
  // insert, not on reading.
  e.schema_version = row.optional_integer("schema_version");
  e.aggregate_type = row.optional_text("aggregate_type");
  e.aggregate_id = row.optional_text("aggregate_id");
  e.actor_id = row.optional_text("actor_id");
  e.origin = row.optional_text("origin");
  e.created_at = row.optional_text("created_at");
  return e;
}

namespace {

bool event_exists(sql::Connection& conn, std::string_view event_id) {
  // `SELECT EXISTS` yields one row even when nothing matches, so `query_row` fits and an unknown
  // id gives false.
  sql::Statement st = db::prepare_statement(conn, "SELECT EXISTS(SELECT 1 FROM domain_events WHERE id=?1)");
  return db::query_row(st, {event_id}, [](const Row& row) { return row.boolean(0); });
}

}  // namespace

bool query_event_exists_for_digest(sql::Connection& conn, std::string_view event_id) {
  return event_exists(conn, event_id);
}
bool query_event_exists_for_memory_mutation(sql::Connection& conn, std::string_view event_id) {
  return event_exists(conn, event_id);
}
bool query_event_exists_for_guard(sql::Connection& conn, std::string_view event_id) {
  return event_exists(conn, event_id);
}
bool query_event_exists_for_maintenance(sql::Connection& conn, std::string_view event_id) {
  return event_exists(conn, event_id);
}
bool query_event_exists_for_classification(sql::Connection& conn, std::string_view event_id) {
  return event_exists(conn, event_id);
}
bool query_event_exists_for_log(sql::Connection& conn, std::string_view event_id) {
  return event_exists(conn, event_id);
}

// The chapter number narrows only 'book.chapterDigested'; the other four types count for the whole
// book. The stamp bound is inclusive and compared column by column: with `at` = (1000, 2, "a"), an
// event at exactly that stamp counts, while (1000, 1, "z") does not, since the counter decides
// before the device.
bool query_book_digest_source_event_exists(sql::Connection& conn, std::string_view book_id,
                                           std::int64_t chapter_index, const Hlc& at) {
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT EXISTS(SELECT 1 FROM domain_events WHERE aggregate_type='book' AND aggregate_id=?1 AND (type IN "
      "('book.imported','book.narrativityClassified','book.merged','book.removed') OR "
      "(type='book.chapterDigested' AND json_extract(payload_json,'$.chapterIndex')=?2)) AND "
      "(hlc_wall_ms,hlc_counter,hlc_device)>=(?3,?4,?5))");
  return db::query_row(st, {book_id, chapter_index, at.wall_ms, at.counter, at.device_id},
                            [](const Row& row) { return row.boolean(0); });
}

bool query_memory_or_event_exists(sql::Connection& conn, std::string_view memory_id, std::string_view event_id) {
  sql::Statement st = db::prepare_statement(
      conn, "SELECT EXISTS(SELECT 1 FROM memories WHERE id=?1) OR EXISTS(SELECT 1 FROM domain_events WHERE id=?2)");
  return db::query_row(st, {memory_id, event_id}, [](const Row& row) { return row.boolean(0); });
}

// Only the presence of a row matters; its columns are never read.
bool query_event_id_committed(sql::Statement& st, std::string_view event_id) {
  return db::query_row_optional(st, {event_id}, [](const Row&) { return true; }).has_value();
}

std::optional<std::string> query_last_memory_event_id(sql::Connection& conn, std::string_view memory_id) {
  // Cached: the snapshots and the maintenance pass ask once per memory they re-read.
  sql::CachedStatement st = db::prepare_cached_statement(conn, kLastMemoryEventIdSql);
  return query_last_memory_event_id(*st, memory_id);
}

// The statement takes the memory id as its one parameter and must yield the event id in its first
// column; which event is the last is decided by its SQL.
std::optional<std::string> query_last_memory_event_id(sql::Statement& st, std::string_view memory_id) {
  return db::query_row_optional(st, {memory_id}, [](const Row& row) { return row.text(0); });
}

// Last means highest rowid, not highest stamp: if a digest stamped 200 is stored first and one
// stamped 100 after it, the one stamped 100 is returned.
std::optional<std::string> query_last_chapter_digest_event_id(sql::Connection& conn, std::string_view book_id,
                                                              std::int64_t chapter_index) {
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT id FROM domain_events WHERE aggregate_type='book' AND aggregate_id=?1 AND type='book.chapterDigested' "
      "AND json_extract(payload_json,'$.chapterIndex')=?2 ORDER BY rowid DESC LIMIT 1");
  return db::query_row_optional(st, {book_id, chapter_index}, [](const Row& row) { return row.text(0); });
}

// Uses `query_row` rather than the optional form, so call it for an id known to be stored; the
// statement must select every column `domain_event_from_row` names.
EventRow query_domain_event_by_id(sql::Statement& st, std::string_view event_id) {
  return db::query_row(st, {event_id}, domain_event_from_row);
}

// Absent while `local_device` has no row 1.
std::optional<std::string> query_local_device_id_for_guard(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT device_id FROM local_device WHERE id=1");
  return db::query_row_optional(st, {}, [](const Row& row) { return row.text(0); });
}

}  // namespace qm::events
