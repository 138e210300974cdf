// Closing the pending reading sessions before a backup. A backup must not start while reading time sits
// in reading_sessions_pending, outside the log; the web application prepares one closure event per
// bucket ("book.sessionRecorded", origin "system", its own id and stamp, naming the bucket) and the close
// fills each closure's payload from the bucket itself, commits it through the flush, and leaves the table
// empty, all in one "BEGIN IMMEDIATE" transaction, so the catalogue, the clock checks and the commit see
// one state of the database.
//
// Every function runs on the connection held under the `Db` lock; ensure_no_pending_reading_sessions runs
// inside its caller's transaction. Failures are thrown as CommandError and leave the database unchanged.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "reading/pending_reading_sessions.h"

namespace qm::reading {

// Fails "backup/incomplete" "close pending reading sessions before backup capture or merge planning"
// while the table holds a row: the first step of backup capture and restore planning.
void ensure_no_pending_reading_sessions(sql::Connection& conn);

// A bucket's key; ordered by book id bytes, then day bytes, then hour.
struct ReadingBucketKey {
  std::string book_id;
  std::string local_day;
  std::int64_t local_hour = 0;
  friend auto operator<=>(const ReadingBucketKey&, const ReadingBucketKey&) = default;
};

// The bucket a closure names, when the closure is one ("backup/incomplete" "invalid reading closure for
// backup" otherwise): a "book.sessionRecorded" event of origin "system" on the aggregate "book" equal to
// the payload's bookId (1 to 4096 bytes), with a 10-byte localDay and a localHour from 0 to 23.
ReadingBucketKey validate_reading_closure(const events::EventRow& closure);

// The payload a closure of the bucket carries: {bookId, endedAt, localDay, localHour, ms, progress,
// startedAt}, progress only when the bucket's is an object (with observedAt set to the position's
// instant, or the last report's). A bucket with ms outside 0..2^53-1, a last report before its start or a
// progress that is neither null nor an object fails "invalid reading closure for backup".
nlohmann::json reading_closure_payload(const PendingReadingSession& session);

// The close: at most 100,000 closures, exactly one for each bucket that holds something; returns the
// committed closures in the order they were committed (clock order), each with its payload replaced.
// Closures that no longer name a bucket fail "backup/changed" "pending reading catalog or event clock
// changed", as do closures whose envelope or stamp no longer fits the log.
std::vector<events::EventRow> close_pending_reading_sessions_for_backup(sql::Connection& conn,
                                                                        std::vector<events::EventRow> closures);

}  // namespace qm::reading
