// Pending reading sessions: the hour buckets of reading_sessions_pending (one row per book, local day and
// local hour) that collect the reading time and positions the web application reports until it records
// a bucket as a "book.sessionRecorded" event, and the flush that commits such events, projects them and
// takes their time out of the buckets. Time stays in its bucket until an event for it is in the log, and
// a second flush of the same event changes nothing.
//
// Every function runs on the connection its command body holds under the `Db` lock. Accrue, position and
// the reads open no transaction; reading_session_flush runs inside its caller's transaction and
// reading_session_flush_tx in one of its own. Failures are thrown as CommandError.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::reading {

// One bucket as the web application sees it.
struct PendingReadingSession {
  std::string book_id;
  std::string local_day;
  std::int64_t local_hour = 0;
  std::int64_t ms = 0;          // reported and not yet flushed
  std::int64_t started_at = 0;  // epoch ms of the report that made the row
  std::int64_t last_at = 0;     // epoch ms of the latest report
  nlohmann::json progress;      // the furthest position; null when none is stored or its text is not JSON
  std::optional<std::int64_t> position_at;  // epoch ms of the report whose position is stored
};

constexpr auto describe_record(json::RecordTag<PendingReadingSession>) {
  using namespace qm::json;
  using S = PendingReadingSession;
  return record<S>("PendingReadingSession", Unknown::ignore, member("bookId", &S::book_id),
                   member("localDay", &S::local_day), member("localHour", &S::local_hour), member("ms", &S::ms),
                   member("startedAt", &S::started_at), member("lastAt", &S::last_at),
                   member("progress", &S::progress), member("positionAt", &S::position_at));
}

// A row read with the columns "book_id, local_day, local_hour, ms, started_at, last_at, progress_json,
// position_at" in this order; a column of the wrong storage type fails as a database error.
PendingReadingSession pending_session_from_row(const db::Row& row);

// The one bucket of the key; a missing row is a database error ("Query returned no rows").
PendingReadingSession read_pending_session(sql::Connection& conn, std::string_view book_id,
                                           std::string_view local_day, std::int64_t local_hour);

// Every bucket, ordered by started_at (equal starts in no defined order).
std::vector<PendingReadingSession> read_pending_reading_sessions(sql::Connection& conn);

// Adds delta_ms to the bucket (creating it) and moves last_at forward; returns the bucket. A delta of 0
// or less fails "internal" "reading_session_accrue: delta must be positive" with nothing written.
PendingReadingSession reading_session_accrue(sql::Connection& conn, std::string_view book_id,
                                             std::string_view local_day, std::int64_t local_hour,
                                             std::int64_t delta_ms, std::int64_t at_epoch_ms);

// Records a position in the bucket (creating it): the stored one is replaced when the new one lies
// further in the book, or at the same place observed no earlier; last_at moves forward either way.
// Anything but a JSON object fails "internal" "reading_session_position: progress must be an object".
PendingReadingSession reading_session_position(sql::Connection& conn, std::string_view book_id,
                                               std::string_view local_day, std::int64_t local_hour,
                                               std::int64_t at_epoch_ms, const nlohmann::json& progress);

// Commits "book.sessionRecorded" events in list order inside the caller's transaction: each new one is
// stored as a local event, projected, and its milliseconds are taken out of its bucket, which is deleted
// when nothing in it is newer than the event. An event with no time and no progress, or one whose id or
// stamp the log already holds, is skipped. Another event type, or a payload without its bucket key,
// stops the flush ("internal"); what it wrote stays in the transaction for the caller to roll back.
events::CommitReport reading_session_flush(sql::Connection& conn, std::span<const events::EventRow> events);

// reading_session_flush in a transaction of its own: all or nothing.
events::CommitReport reading_session_flush_tx(sql::Connection& conn, std::span<const events::EventRow> events);

}  // namespace qm::reading
