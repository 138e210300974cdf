/*
 * Folds progress and time events into the book's row and into per-book time sums. Each handler
 * fills in absent payload fields and then calls apply_reading_progress, accrue_reading_time or,
 * for a session, both. The position update guards itself in its WHERE clause, so late or repeated
 * positions can be offered freely, whereas the time sums have no such guard and count every call.
 */
#include "reading/apply_reading.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "events/projector.h"
#include "reading/progress_order.h"
#include "json/writer.h"
#include "db/query.h"

namespace qm::reading {

// All five keys are written even when the payload lacks them, with null or 0 in place of the
// value. "locator" is stored as "cfi" and "chapterHref" as "href".
std::string normalized_progress_json(const nlohmann::json& p) {
  nlohmann::json n = nlohmann::json::object();
  const auto* locator = events::payload_member(p, "locator");
  // An empty locator is treated as none and stored as null.
  n["cfi"] = (locator != nullptr && locator->is_string() && !locator->get_ref<const std::string&>().empty())
                 ? *locator
                 : nlohmann::json(nullptr);
  n["currentLocation"] = events::payload_i64(p, "currentLocation").value_or(0);
  const auto* href = events::payload_member(p, "chapterHref");
  n["href"] = (href != nullptr && href->is_string()) ? *href : nlohmann::json(nullptr);
  const double x = progress_number(p, "progressPercent").value_or(0.0);
  // Below 9e15, which is under 2^53, a whole double converts to an integer exactly: 42.0 is
  // written as 42, while 42.5 stays a double. NaN and the infinities fail the first test and so
  // never reach the cast, which would be undefined for them.
  if (std::fabs(x) < 9e15 && std::trunc(x) == x)
    n["progressPercent"] = static_cast<std::int64_t>(x);
  else
    n["progressPercent"] = x;
  n["totalLocations"] = events::payload_i64(p, "totalLocations").value_or(0);
  return json::write_json(n);
}

void apply_reading_progress(sql::Connection& conn, std::string_view book_id, const nlohmann::json& progress,
                            std::int64_t observed_at, std::string_view time_text) {
  const std::string normalized = normalized_progress_json(progress);
  // Kept optional, unlike the 0 written into the JSON, so that an absent percentage leaves the
  // progress_percent column as it is.
  const std::optional<double> percent = progress_number(progress, "progressPercent");
  const std::optional<std::string> status = events::payload_str(progress, "status");
  // The WHERE clause decides for the whole row: a refused position changes neither status nor
  // times. With a stored position observed at 1000, an equally far one from 900 is refused and one
  // from 1000 is taken; a further one from 900 is also taken and sets progress_observed_at back to
  // 900. A book without progress_json is compared by its percentage alone. qm_progress_compare is
  // not built into SQLite, so it must be registered on the connection first.
  db::execute_cached(
      conn,
      "UPDATE books SET progress_json = ?2, progress_percent = COALESCE(?3, progress_percent), "
      "reading_status = CASE WHEN reading_status = 'finished' THEN 'finished' ELSE COALESCE(?4, reading_status) END, "
      "last_opened_at = MAX(COALESCE(last_opened_at, ?5), ?5), updated_at = MAX(updated_at, ?5), "
      "progress_observed_at = ?6 "
      "WHERE id = ?1 AND (qm_progress_compare(?2, COALESCE(progress_json, json_object('progressPercent', "
      "progress_percent))) > 0 OR (qm_progress_compare(?2, COALESCE(progress_json, json_object('progressPercent', "
      "progress_percent))) = 0 AND (progress_observed_at IS NULL OR progress_observed_at <= ?6)))",
      {book_id, normalized, percent, status, time_text, observed_at});
}

void accrue_reading_time(sql::Connection& conn, std::string_view book_id, std::int64_t ms, std::int64_t started_at,
                         std::int64_t ended_at, std::optional<std::string_view> local_day,
                         std::optional<std::int64_t> local_hour) {
  // A session measured across a wall clock set back arrives with a negative length and its end before
  // its start. Such an amount counts as nothing read (never as its absolute value), and the earlier
  // instant is the start, so the sums never go down and the first start never lies after the last read.
  ms = std::max<std::int64_t>(ms, 0);
  // For example, ms -500 with start 2000 and end 1500 adds 0 and records 1500 as the start and
  // 2000 as the end.
  if (ended_at < started_at) std::swap(started_at, ended_at);
  // SQLite's two-argument MIN and MAX return NULL if either argument is NULL, so COALESCE first
  // replaces an empty stored instant with the new one. An amount of 0 still creates the row and
  // can widen its instants.
  db::execute_cached(
      conn,
      "INSERT INTO reading_time_totals (book_id, total_ms, first_started_at, last_read_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(book_id) DO UPDATE SET total_ms = total_ms + excluded.total_ms, "
      "first_started_at = MIN(COALESCE(first_started_at, excluded.first_started_at), excluded.first_started_at), "
      "last_read_at = MAX(COALESCE(last_read_at, excluded.last_read_at), excluded.last_read_at)",
      {book_id, ms, started_at, ended_at});
  // The whole amount goes to the one day given, even if the session crossed midnight. Without a
  // day only the totals grow, so the daily rows may sum to less than total_ms.
  if (local_day) {
    db::execute_cached(conn,
                            "INSERT INTO reading_time_daily (book_id, local_day, ms) VALUES (?1, ?2, ?3) "
                            "ON CONFLICT(book_id, local_day) DO UPDATE SET ms = ms + excluded.ms",
                            {book_id, *local_day, ms});
  }
  // The key has no day in it, so the same hour of different days adds up in one row.
  if (local_hour) {
    db::execute_cached(conn,
                            "INSERT INTO reading_time_hourly (book_id, local_hour, ms) VALUES (?1, ?2, ?3) "
                            "ON CONFLICT(book_id, local_hour) DO UPDATE SET ms = ms + excluded.ms",
                            {book_id, *local_hour, ms});
  }
}

bool apply_book_progressed(const events::ProjectedEvent& e) {
  const std::string book_id = events::required_payload_str(e.payload, "bookId", e.event.type);
  // The event's own clock serves as the moment of observation and settles ties between equally far
  // positions.
  apply_reading_progress(e.conn, book_id, e.payload, e.event.hlc.wall_ms, e.time_text);
  return true;
}

bool apply_book_time_recorded(const events::ProjectedEvent& e) {
  const auto& p = e.payload;
  const std::string book_id = events::required_payload_str(p, "bookId", e.event.type);
  const std::int64_t ms = events::payload_i64(p, "ms").value_or(0);
  const std::int64_t at = events::payload_i64(p, "atEpochMs").value_or(e.event.hlc.wall_ms);
  const auto local_day = events::payload_str(p, "localDay");
  const auto local_hour = events::payload_i64(p, "localHour");
  // This event carries a single instant, used as both start and end; 60000 ms at T does not move
  // the first start back to T - 60000.
  accrue_reading_time(e.conn, book_id, ms, at, at, local_day, local_hour);
  return true;
}

bool apply_book_session_recorded(const events::ProjectedEvent& e) {
  const auto& p = e.payload;
  const std::string book_id = events::required_payload_str(p, "bookId", e.event.type);
  const std::int64_t ms = events::payload_i64(p, "ms").value_or(0);
  // The end is resolved before the start because the start falls back to it: with neither given,
  // both are the event's clock time.
  const std::int64_t ended = events::payload_i64(p, "endedAt").value_or(e.event.hlc.wall_ms);
  const std::int64_t started = events::payload_i64(p, "startedAt").value_or(ended);
  const auto local_day = events::payload_str(p, "localDay");
  const auto local_hour = events::payload_i64(p, "localHour");
  // The time counts even if the position below is refused or absent.
  accrue_reading_time(e.conn, book_id, ms, started, ended, local_day, local_hour);
  if (const auto* progress = events::payload_member(p, "progress"); progress != nullptr && progress->is_object()) {
    // The position belongs to the session's end, not to the moment the event was written.
    const std::int64_t observed = events::payload_i64(*progress, "observedAt").value_or(ended);
    // The session's end sets last_opened_at and updated_at even when the progress has its own
    // observedAt, which serves only to rank the position.
    apply_reading_progress(e.conn, book_id, *progress, observed, events::format_epoch_ms_utc(ended));
  }
  return true;
}

}  // namespace qm::reading
