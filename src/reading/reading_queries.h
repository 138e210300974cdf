// The shared queries over the reading time tables (reading_sessions_pending and the settled totals,
// daily and hourly tables) and the domain_events look-ups that annotation mutations make, with the rows
// of the reading time load and the error mapping used when pending sessions are closed for a backup.
// Single-row queries run in the single-row query frame (db/query.h); the row conversions are
// applied by their callers to every row of the statements named beside them. All run on the caller's
// connection, under its `Db` lock; none opens a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "json/record.h"
#include "db/query.h"

namespace qm::reading {

// ---- single-row queries -----------------------------------------------------------------------------
// The newest (by insertion order) event of an annotation aggregate (note, highlight, ask) with the id.
std::optional<std::string> query_last_annotation_event_id(sql::Connection& conn, std::string_view annotation_id);
bool query_event_exists_for_annotation(sql::Connection& conn, std::string_view event_id);
// Whether an event of the log already holds this stamp (the log keeps one event per stamp).
bool query_event_stamp_taken(sql::Connection& conn, std::int64_t wall_ms, std::int64_t counter,
                             std::string_view device_id);
// Whether any pending reading session exists (the guard before a backup capture or merge planning,
// and the archive preflight).
bool query_has_pending_reading_sessions_for_backup(sql::Connection& conn);
bool query_has_pending_reading_sessions(sql::Connection& conn);
// Whether the text is a real calendar day written exactly as YYYY-MM-DD.
bool query_is_valid_local_day(sql::Connection& conn, std::string_view day);

struct PendingReadingTotals {
  std::int64_t ms;
  std::int64_t rows;
};
// Pending milliseconds and rows, optionally of one book and one day.
PendingReadingTotals query_pending_reading_totals(sql::Connection& conn, std::optional<std::string_view> book_id,
                                                  std::optional<std::string_view> local_day);
// Settled milliseconds over all days, or of one day, optionally of one book.
std::int64_t query_total_reading_ms(sql::Connection& conn, std::optional<std::string_view> book_id);
std::int64_t query_daily_reading_ms(sql::Connection& conn, std::optional<std::string_view> book_id,
                                    std::string_view local_day);

// ---- settled reading time rows ----------------------------------------------------------------------
struct ReadingTimeTotalRow {
  std::string book_id;
  std::int64_t total_ms = 0;
  std::optional<std::int64_t> first_started_at;
  std::optional<std::int64_t> last_read_at;
};
struct ReadingTimeDailyRow {
  std::string book_id;
  std::string local_day;
  std::int64_t ms = 0;
};
struct ReadingTimeHourlyRow {
  std::string book_id;
  std::int64_t local_hour = 0;
  std::int64_t ms = 0;
};

constexpr auto describe_record(json::RecordTag<ReadingTimeTotalRow>) {
  using namespace qm::json;
  return record<ReadingTimeTotalRow>("ReadingTimeTotalRow", Unknown::ignore,
                                     member("bookId", &ReadingTimeTotalRow::book_id),
                                     member("totalMs", &ReadingTimeTotalRow::total_ms),
                                     member_default("firstStartedAt", &ReadingTimeTotalRow::first_started_at),
                                     member_default("lastReadAt", &ReadingTimeTotalRow::last_read_at));
}
constexpr auto describe_record(json::RecordTag<ReadingTimeDailyRow>) {
  using namespace qm::json;
  return record<ReadingTimeDailyRow>("ReadingTimeDailyRow", Unknown::ignore,
                                     member("bookId", &ReadingTimeDailyRow::book_id),
                                     member("localDay", &ReadingTimeDailyRow::local_day),
                                     member("ms", &ReadingTimeDailyRow::ms));
}
constexpr auto describe_record(json::RecordTag<ReadingTimeHourlyRow>) {
  using namespace qm::json;
  return record<ReadingTimeHourlyRow>("ReadingTimeHourlyRow", Unknown::ignore,
                                      member("bookId", &ReadingTimeHourlyRow::book_id),
                                      member("localHour", &ReadingTimeHourlyRow::local_hour),
                                      member("ms", &ReadingTimeHourlyRow::ms));
}

// The statements the three conversions below belong to; ?1 an optional book id.
inline constexpr std::string_view kReadingTimeTotalsSql =
    "SELECT book_id, total_ms, first_started_at, last_read_at FROM reading_time_totals WHERE (?1 IS NULL OR "
    "book_id=?1) ORDER BY book_id";
inline constexpr std::string_view kReadingTimeDailySql =
    "SELECT book_id, local_day, ms FROM reading_time_daily WHERE (?1 IS NULL OR book_id=?1) ORDER BY book_id,local_day";
inline constexpr std::string_view kReadingTimeHourlySql =
    "SELECT book_id, local_hour, ms FROM reading_time_hourly WHERE (?1 IS NULL OR book_id=?1) ORDER BY "
    "book_id,local_hour";

ReadingTimeTotalRow map_reading_time_total_row(const db::Row& row);
ReadingTimeDailyRow map_reading_time_daily_row(const db::Row& row);
ReadingTimeHourlyRow map_reading_time_hourly_row(const db::Row& row);

// ---- pending buckets of the reading time snapshot ---------------------------------------------------
struct PendingReadingBucket {
  std::string book_id;
  std::string local_day;
  std::int64_t local_hour = 0;
  std::int64_t ms = 0;
  std::int64_t started_at = 0;
  std::int64_t last_at = 0;
  std::optional<std::int64_t> position_at;
};
constexpr auto describe_record(json::RecordTag<PendingReadingBucket>) {
  using namespace qm::json;
  using E = PendingReadingBucket;
  return record<E>("PendingReadingBucket", Unknown::ignore, member("bookId", &E::book_id),
                   member("localDay", &E::local_day), member("localHour", &E::local_hour), member("ms", &E::ms),
                   member("startedAt", &E::started_at), member("lastAt", &E::last_at),
                   member_default("positionAt", &E::position_at));
}
// Keyset pages of pending buckets: ?1 book id and ?2 local day (optional filters), ?3 ?4 ?5 the cursor
// (book id, local day, local hour; ?3 absent on the first page), ?6 the row limit (page size plus one).
inline constexpr std::string_view kPendingBucketPageSql =
    "SELECT book_id, local_day, local_hour, ms, started_at, last_at, position_at\n"
    "FROM reading_sessions_pending WHERE (?1 IS NULL OR book_id=?1) AND (?2 IS NULL OR local_day=?2)\n"
    "AND (?3 IS NULL OR (book_id,local_day,local_hour) > (?3,?4,?5))\n"
    "ORDER BY book_id,local_day,local_hour LIMIT ?6";
PendingReadingBucket map_pending_session_row(const db::Row& row);

// ---- error mapping ----------------------------------------------------------------------------------
// "memory/invalid-input" and "memory/conflict" of the event clock check become "backup/changed"
// "pending reading catalog or event clock changed"; every other error passes unchanged.
CommandError pending_reading_sessions_error(CommandError err);

}  // namespace qm::reading