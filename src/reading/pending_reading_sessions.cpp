/*
 * Keeps per-hour reading totals in a SQLite table through upserts and drains them as recorded
 * events reach the log. Accrue and position each merge one report into the row of its key with a
 * single statement, then read the row back, so callers get the merged state and not their own
 * input. Flush validates an event, inserts it in the log, projects it, subtracts its time and
 * lastly tries to delete the row. That order matters: the log insert decides whether the later
 * steps run at all, and the delete tests the time left after the subtraction.
 */
#include "reading/pending_reading_sessions.h"

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/transaction.h"
#include "events/projector.h"
#include "events/projector_payload.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::reading {

namespace {

using events::EventRow;
using db::Row;

// The column order is a contract with pending_session_from_row, which reads by index; the list
// query below repeats the same order.
constexpr std::string_view kPendingSessionSql =
    "SELECT book_id, local_day, local_hour, ms, started_at, last_at, progress_json, position_at "
    "FROM reading_sessions_pending WHERE book_id = ?1 AND local_day = ?2 AND local_hour = ?3";

// A stored progress text that does not parse is shown as no progress: the bucket stays readable.
nlohmann::json progress_of(const std::optional<std::string>& text) {
  // A null column becomes JSON null, the same result as unreadable text.
  if (!text) return nullptr;
  try {
    return json::parse_json(*text);
  } catch (const json::DecodeError&) {
    return nullptr;
  }
}

// What the flush reads of one event's payload.
struct FlushedSession {
  std::string book_id;
  std::string local_day;
  std::int64_t local_hour;
  std::int64_t ms;
  // Falls back to 0 when the payload has no endedAt; a bucket with a later last_at then survives
  // the flush, even with no time left.
  std::int64_t ended_at;
  std::optional<std::string> progress_text;  // the progress object as stored text, when it is one
  // When the progress was seen; equals ended_at if there is no progress object or it has no
  // observedAt.
  std::int64_t observed_at;
};

// Checks the type and the three key members before anything is written for this event. Missing key
// parts throw, because without them no bucket can be addressed, while missing times and lengths
// fall back to defaults.
FlushedSession read_flushed_session(const EventRow& event) {
  if (event.type != "book.sessionRecorded")
    throw CommandError::internal(fmt::format("reading_session_flush: refusing to flush a `{}` event", event.type));
  const nlohmann::json& p = event.payload;
  auto book_id = events::payload_str(p, "bookId");
  if (!book_id) throw CommandError::internal("reading_session_flush: payload lacks bookId");
  auto local_day = events::payload_str(p, "localDay");
  if (!local_day) throw CommandError::internal("reading_session_flush: payload lacks localDay");
  // The test below is for presence, not value, so hour 0 (midnight) is accepted.
  const auto local_hour = events::payload_i64(p, "localHour");
  if (!local_hour) throw CommandError::internal("reading_session_flush: payload lacks localHour");
  const std::int64_t ended_at = events::payload_i64(p, "endedAt").value_or(0);
  // A progress member that is not an object is treated like a missing one; it does not stop the
  // flush.
  const nlohmann::json* progress = events::payload_member(p, "progress");
  const bool has_progress = progress != nullptr && progress->is_object();
  return FlushedSession{
      std::move(*book_id),
      std::move(*local_day),
      *local_hour,
      events::payload_i64(p, "ms").value_or(0),
      ended_at,
      has_progress ? std::optional<std::string>(json::write_json(*progress)) : std::nullopt,
      has_progress ? events::payload_i64(*progress, "observedAt").value_or(ended_at) : ended_at,
  };
}

}  // namespace

PendingReadingSession pending_session_from_row(const Row& r) {
  return PendingReadingSession{r.text(0),    r.text(1),    r.integer(2),
                               r.integer(3), r.integer(4), r.integer(5),
                               progress_of(r.optional_text(6)), r.optional_integer(7)};
}

PendingReadingSession read_pending_session(sql::Connection& conn, std::string_view book_id,
                                           std::string_view local_day, std::int64_t local_hour) {
  auto st = db::prepare_cached_statement(conn, kPendingSessionSql);
  return db::query_row(*st, {book_id, local_day, local_hour}, pending_session_from_row);
}

std::vector<PendingReadingSession> read_pending_reading_sessions(sql::Connection& conn) {
  auto st = db::prepare_statement(
      conn,
      "SELECT book_id, local_day, local_hour, ms, started_at, last_at, progress_json, position_at "
      "FROM reading_sessions_pending ORDER BY started_at");
  return db::query_rows(st, {}, pending_session_from_row);
}

PendingReadingSession reading_session_accrue(sql::Connection& conn, std::string_view book_id,
                                             std::string_view local_day, std::int64_t local_hour,
                                             std::int64_t delta_ms, std::int64_t at_epoch_ms) {
  // Accrual can only raise ms; lowering it is left to the flush.
  if (delta_ms <= 0) throw CommandError::internal("reading_session_accrue: delta must be positive");
  {
    auto st = db::prepare_cached_statement(
        conn,
        "INSERT INTO reading_sessions_pending (book_id, local_day, local_hour, ms, started_at, last_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
        "ON CONFLICT(book_id, local_day, local_hour) DO UPDATE SET ms = ms + excluded.ms, "
        "last_at = MAX(last_at, excluded.last_at)");
    // ?5 fills both started_at and last_at of a new row; on conflict started_at keeps its first
    // value. With 4000 ms and last_at 900 stored, a delta of 1500 at 800 gives 5500 ms and leaves
    // last_at at 900, so late reports cannot move it back.
    db::execute(*st, {book_id, local_day, local_hour, delta_ms, at_epoch_ms});
  }
  return read_pending_session(conn, book_id, local_day, local_hour);
}

// A bucket created here starts with 0 ms, so a position can be held before any time is accrued.
PendingReadingSession reading_session_position(sql::Connection& conn, std::string_view book_id,
                                               std::string_view local_day, std::int64_t local_hour,
                                               std::int64_t at_epoch_ms, const nlohmann::json& progress) {
  if (!progress.is_object()) throw CommandError::internal("reading_session_position: progress must be an object");
  const std::string progress_text = json::write_json(progress);
  {
    // SET sees the stored values, so both columns decide on the same row; the furthest position wins,
    // and among equal positions the latest observation.
    auto st = db::prepare_cached_statement(
        conn,
        "INSERT INTO reading_sessions_pending "
        "(book_id, local_day, local_hour, ms, started_at, last_at, progress_json, position_at) "
        "VALUES (?1, ?2, ?3, 0, ?4, ?4, ?5, ?4) "
        "ON CONFLICT(book_id, local_day, local_hour) DO UPDATE SET "
        "last_at = MAX(last_at, excluded.last_at), "
        "progress_json = CASE WHEN progress_json IS NULL "
        "OR qm_progress_compare(excluded.progress_json, progress_json) > 0 "
        "OR (qm_progress_compare(excluded.progress_json, progress_json) = 0 AND position_at IS NOT NULL "
        "AND excluded.position_at >= position_at) THEN excluded.progress_json ELSE progress_json END, "
        "position_at = CASE WHEN progress_json IS NULL "
        "OR qm_progress_compare(excluded.progress_json, progress_json) > 0 "
        "OR (qm_progress_compare(excluded.progress_json, progress_json) = 0 AND position_at IS NOT NULL "
        "AND excluded.position_at >= position_at) THEN excluded.position_at ELSE position_at END");
    // Suppose 40% observed at 1000 is stored, with equal locators throughout. A report of 40% at
    // 1000 or later replaces it, and one at 900 does not. A report of 35% at 2000 leaves progress
    // and position_at alone but still moves last_at to 2000, which later keeps the flush of an
    // older event from deleting the row.
    db::execute(*st, {book_id, local_day, local_hour, at_epoch_ms, progress_text});
  }
  return read_pending_session(conn, book_id, local_day, local_hour);
}

events::CommitReport reading_session_flush(sql::Connection& conn, std::span<const EventRow> events) {
  events::CommitReport report;
  for (const EventRow& event : events) {
    const FlushedSession s = read_flushed_session(event);
    // Zero time with a progress object still goes through, since the position alone is worth
    // recording.
    if (s.ms <= 0 && !s.progress_text) continue;
    // An event already in the log must leave here, before the subtraction; otherwise flushing it
    // twice would take its time out of the bucket twice.
    if (!events::insert_domain_event(conn, event, /*remote=*/false, std::nullopt)) continue;
    // The result only feeds the applied count; the bucket is drained either way, because the event
    // is now in the log.
    const bool applied = events::apply_domain_event(conn, event);
    {
      // A negative length took nothing from the totals, so it takes nothing out of the bucket either.
      auto take = db::prepare_cached_statement(
          conn,
          "UPDATE reading_sessions_pending SET ms = MAX(0, ms - MAX(0, ?4)) "
          "WHERE book_id = ?1 AND local_day = ?2 AND local_hour = ?3");
      // The floor at 0 covers events longer than the bucket: 5000 ms less 3000 leaves 2000, less
      // 8000 leaves 0. If no such bucket exists, the update matches no row and the flush goes on.
      db::execute(*take, {s.book_id, s.local_day, s.local_hour, s.ms});
    }
    {
      // The bucket goes only when nothing in it is newer than the event. A stored progress that is not
      // valid JSON counts as none: it cannot be compared, and keeping the row for it would keep it for
      // ever (and make every backup close fail).
      auto remove = db::prepare_cached_statement(
          conn,
          "DELETE FROM reading_sessions_pending "
          "WHERE book_id = ?1 AND local_day = ?2 AND local_hour = ?3 AND ms <= 0 AND last_at <= ?4 "
          "AND (position_at IS NULL OR position_at <= ?5) "
          "AND (progress_json IS NULL OR json_valid(progress_json) = 0 "
          "OR (?6 IS NOT NULL AND qm_progress_compare(progress_json, ?6) <= 0))");
      // A null ?6 (event without progress) keeps a bucket that holds valid progress, as that
      // position is not in the event. Likewise a bucket with last_at 1000 outlives an event that
      // ended at 900, even at 0 ms.
      db::execute(*remove, {s.book_id, s.local_day, s.local_hour, s.ended_at, s.observed_at, s.progress_text});
    }
    ++report.appended;
    if (applied) ++report.applied;
  }
  return report;
}

events::CommitReport reading_session_flush_tx(sql::Connection& conn, std::span<const EventRow> events) {
  return sql::in_deferred_transaction(conn, [&] { return reading_session_flush(conn, events); });
}

}  // namespace qm::reading
