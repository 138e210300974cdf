/*
 * Answers questions about reading time and the event log with one prepared statement per call, and
 * converts rows to structs by column position. The existence checks and plain sums go through two
 * helpers that read column 0 of a single row, which EXISTS and ungrouped aggregates yield even
 * over empty tables. Optional filters are written as (?n IS NULL OR column=?n), so one statement
 * serves the filtered and the unfiltered case.
 */
#include "reading/reading_queries.h"

namespace qm::reading {

namespace {

// Sees a row whatever it holds, even one with ms 0 and no progress, so such leftovers have to be
// deleted before the backup guard passes.
constexpr std::string_view kHasPendingSessions = "SELECT EXISTS(SELECT 1 FROM reading_sessions_pending)";

std::int64_t integer_of(sql::Connection& conn, std::string_view sql, db::Params params) {
  auto st = db::prepare_statement(conn, sql);
  return db::query_row(st, params, [](const db::Row& r) { return r.integer(0); });
}
bool boolean_of(sql::Connection& conn, std::string_view sql, db::Params params) {
  auto st = db::prepare_statement(conn, sql);
  return db::query_row(st, params, [](const db::Row& r) { return r.boolean(0); });
}

}  // namespace

std::optional<std::string> query_last_annotation_event_id(sql::Connection& conn, std::string_view annotation_id) {
  // The order is by rowid, not by clock stamp, so an event inserted late wins over one with a
  // higher stamp inserted earlier.
  auto st = db::prepare_statement(conn,
                              "SELECT id FROM domain_events WHERE aggregate_id=?1 AND aggregate_type IN "
                              "('note','highlight','ask') ORDER BY rowid DESC LIMIT 1");
  return db::query_row_optional(st, {annotation_id}, [](const db::Row& r) { return r.text(0); });
}

bool query_event_exists_for_annotation(sql::Connection& conn, std::string_view event_id) {
  return boolean_of(conn, "SELECT EXISTS(SELECT 1 FROM domain_events WHERE id=?1)", {event_id});
}

bool query_event_stamp_taken(sql::Connection& conn, std::int64_t wall_ms, std::int64_t counter,
                             std::string_view device_id) {
  return boolean_of(conn,
                    "SELECT EXISTS(SELECT 1 FROM domain_events WHERE hlc_wall_ms=?1 AND hlc_counter=?2 AND "
                    "hlc_device=?3)",
                    {wall_ms, counter, device_id});
}

bool query_has_pending_reading_sessions_for_backup(sql::Connection& conn) {
  return boolean_of(conn, kHasPendingSessions, {});
}
bool query_has_pending_reading_sessions(sql::Connection& conn) { return boolean_of(conn, kHasPendingSessions, {}); }

bool query_is_valid_local_day(sql::Connection& conn, std::string_view day) {
  // The '+0 days' modifier makes SQLite normalise the date: '2024-02-30' becomes '2024-03-01',
  // differs from the input and gives false. Text that is no date yields NULL, which COALESCE turns
  // into 0.
  return boolean_of(conn, "SELECT COALESCE(date(?1, '+0 days') = ?1, 0)", {day});
}

PendingReadingTotals query_pending_reading_totals(sql::Connection& conn, std::optional<std::string_view> book_id,
                                                  std::optional<std::string_view> local_day) {
  // SUM over no rows is NULL, hence the COALESCE; COUNT(*) also counts rows with ms 0.
  auto st = db::prepare_statement(conn,
                              "SELECT COALESCE(SUM(ms),0), COUNT(*) FROM reading_sessions_pending WHERE (?1 IS NULL OR "
                              "book_id=?1) AND (?2 IS NULL OR local_day=?2)");
  return db::query_row(st, {book_id, local_day},
                   [](const db::Row& r) { return PendingReadingTotals{r.integer(0), r.integer(1)}; });
}

std::int64_t query_total_reading_ms(sql::Connection& conn, std::optional<std::string_view> book_id) {
  return integer_of(conn, "SELECT COALESCE(SUM(total_ms),0) FROM reading_time_totals WHERE (?1 IS NULL OR book_id=?1)",
                    {book_id});
}

std::int64_t query_daily_reading_ms(sql::Connection& conn, std::optional<std::string_view> book_id,
                                    std::string_view local_day) {
  return integer_of(
      conn, "SELECT COALESCE(SUM(ms),0) FROM reading_time_daily WHERE (?1 IS NULL OR book_id=?1) AND local_day=?2",
      {book_id, local_day});
}

ReadingTimeTotalRow map_reading_time_total_row(const db::Row& r) {
  return ReadingTimeTotalRow{r.text(0), r.integer(1), r.optional_integer(2), r.optional_integer(3)};
}
// load_reading_time_maps uses this and the hourly conversion with SELECTs of its own, which have
// to keep the same column order.
ReadingTimeDailyRow map_reading_time_daily_row(const db::Row& r) {
  return ReadingTimeDailyRow{r.text(0), r.text(1), r.integer(2)};
}
ReadingTimeHourlyRow map_reading_time_hourly_row(const db::Row& r) {
  return ReadingTimeHourlyRow{r.text(0), r.integer(1), r.integer(2)};
}

PendingReadingBucket map_pending_session_row(const db::Row& r) {
  return PendingReadingBucket{r.text(0),    r.text(1),    r.integer(2),         r.integer(3),
                              r.integer(4), r.integer(5), r.optional_integer(6)};
}

CommandError pending_reading_sessions_error(CommandError err) {
  // The close sends errors of its clock check through here, but not those of the flush. For these
  // two codes the original message is dropped.
  if (err.code == error_code::memory_invalid_input || err.code == error_code::memory_conflict)
    return CommandError::backup_changed("pending reading catalog or event clock changed");
  return err;
}

}  // namespace qm::reading
