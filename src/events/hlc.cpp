/*
 * Reads stamps and counts from the event log, using SQL whose column order matches the field order
 * of `Hlc`. The single-stamp queries sort by all three stamp columns, take one row and pass it to
 * hlc_from_row, so their select lists must keep wall time, counter and device in that order. Some
 * queries stop below db::kLogWallEndMs and others see the whole log, which matters when their
 * results are compared.
 */
#include "events/hlc.h"

#include <utility>

namespace qm::events {

using db::Row;

// Braced initialisation evaluates left to right, so the columns are read in order and a bad wall
// time fails before the counter or device is looked at.
Hlc hlc_from_row(const Row& row) { return Hlc{row.integer(0), row.integer(1), row.text(2)}; }

Hlc hlc_from_named_columns(const Row& row) {
  return Hlc{row.integer("hlc_wall_ms"), row.integer("hlc_counter"), row.text("hlc_device")};
}

std::optional<Hlc> query_newest_logged_hlc(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn,
                                                 "SELECT hlc_wall_ms, hlc_counter, hlc_device FROM domain_events\n"
                                                 "WHERE hlc_wall_ms < ?1\n"
                                                 "ORDER BY hlc_wall_ms DESC, hlc_counter DESC, hlc_device DESC LIMIT 1");
  return db::query_row_optional(st, {db::kLogWallEndMs}, hlc_from_row);
}

Hlc query_newest_event_hlc(sql::Connection& conn) {
  if (std::optional<Hlc> newest = query_newest_logged_hlc(conn)) return std::move(*newest);
  throw db::no_row_returned_error();
}

std::optional<Hlc> query_oldest_event_hlc(sql::Connection& conn) {
  // There is no upper bound here: if every row lies at or past db::kLogWallEndMs, this still
  // returns a stamp while query_newest_logged_hlc returns none.
  sql::Statement st = db::prepare_statement(conn,
                                                 "SELECT hlc_wall_ms, hlc_counter, hlc_device FROM domain_events\n"
                                                 "ORDER BY hlc_wall_ms, hlc_counter, hlc_device LIMIT 1");
  return db::query_row_optional(st, {}, hlc_from_row);
}

std::optional<Hlc> query_newest_local_hlc(sql::Connection& conn) {
  // Both halves share the one bound ?1. UNION ALL may yield the same stamp twice, which is
  // harmless because only the top row is taken.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT hlc_wall_ms,hlc_counter,hlc_device FROM ("
      "SELECT hlc_wall_ms,hlc_counter,hlc_device FROM domain_events WHERE hlc_wall_ms<?1 "
      "UNION ALL SELECT hlc_wall_ms,hlc_counter,hlc_device FROM projection_checkpoints WHERE hlc_wall_ms<?1"
      ") ORDER BY hlc_wall_ms DESC,hlc_counter DESC,hlc_device DESC LIMIT 1");
  return db::query_row_optional(st, {db::kLogWallEndMs}, hlc_from_row);
}

std::optional<db::HlcPair> query_newest_hlc_for_restore(sql::Connection& conn) {
  return db::query_newest_hlc(conn);
}

namespace {

// Counts rows at or past db::kLogWallEndMs too, unlike query_event_count_after_hlc.
std::int64_t count_events(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT COUNT(*) FROM domain_events");
  return db::query_row(st, {}, [](const Row& row) { return row.integer(0); });
}

}  // namespace

std::int64_t query_event_count_for_checkpoint(sql::Connection& conn) { return count_events(conn); }
std::int64_t query_event_count_for_maintenance(sql::Connection& conn) { return count_events(conn); }

std::int64_t query_event_count_after_hlc(sql::Connection& conn, const Hlc& after) {
  // The row value compares column by column: after (5, 2, "a"), the stamps (5, 2, "b") and (6, 0,
  // "a") count, but (5, 2, "a") itself and (4, 9, "z") do not.
  sql::Statement st = db::prepare_statement(conn,
                                                 "SELECT COUNT(*) FROM domain_events\n"
                                                 "WHERE (hlc_wall_ms, hlc_counter, hlc_device) > (?1, ?2, ?3)\n"
                                                 "AND hlc_wall_ms < ?4");
  return db::query_row(st, {after.wall_ms, after.counter, after.device_id, db::kLogWallEndMs},
                            [](const Row& row) { return row.integer(0); });
}

}  // namespace qm::events
