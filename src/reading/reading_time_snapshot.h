// The reading-time snapshot: settled time (the projection tables) and pending time (the buckets of
// reading_sessions_pending) of all books or one, over all time or one local day, read in one transaction
// so that no flushed amount is counted twice or missed, with one page of the pending buckets in key order
// and the key to continue after. Amounts are kept below 2^53 so that the web application, whose numbers
// are doubles, receives them exactly.
//
// Runs on the connection held under the `Db` lock; opens a transaction of its own and writes nothing.
// Failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"
#include "reading/reading_queries.h"

namespace qm::reading {

// The key of a pending bucket: where the next page starts (after it).
struct ReadingTimeCursor {
  std::string book_id;
  std::string local_day;
  std::int64_t local_hour = 0;
};

constexpr auto describe_record(json::RecordTag<ReadingTimeCursor>) {
  using namespace qm::json;
  using C = ReadingTimeCursor;
  return record<C>("ReadingTimeCursor", Unknown::refuse, member("bookId", &C::book_id),
                   member("localDay", &C::local_day), member("localHour", &C::local_hour));
}

struct ReadingTimeQuery {
  std::optional<std::string> book_id{};      // all books when absent
  std::optional<std::string> local_day{};    // all time when absent
  std::optional<ReadingTimeCursor> after{};  // the first page when absent
  std::optional<std::int64_t> limit{};       // 1 to 100; 50 when absent
};

constexpr auto describe_record(json::RecordTag<ReadingTimeQuery>) {
  using namespace qm::json;
  using Q = ReadingTimeQuery;
  return record<Q>("ReadingTimeQuery", Unknown::refuse, member("bookId", &Q::book_id),
                   member("localDay", &Q::local_day), member("after", &Q::after), member("limit", &Q::limit));
}

struct ReadingTimeSnapshot {
  std::optional<std::string> book_id;  // the query's, as given
  std::optional<std::string> local_day;
  std::int64_t observed_at_epoch_ms = 0;
  std::int64_t settled_ms = 0;
  std::int64_t pending_ms = 0;
  std::int64_t total_ms = 0;
  std::int64_t pending_bucket_count = 0;  // every bucket in scope, not only this page
  std::vector<reading::PendingReadingBucket> pending;
  std::optional<ReadingTimeCursor> next_cursor;  // the last bucket of the page when more follow
};

constexpr auto describe_record(json::RecordTag<ReadingTimeSnapshot>) {
  using namespace qm::json;
  using S = ReadingTimeSnapshot;
  return record<S>("ReadingTimeSnapshot", Unknown::ignore, member("bookId", &S::book_id),
                   member("localDay", &S::local_day), member("observedAtEpochMs", &S::observed_at_epoch_ms),
                   member("settledMs", &S::settled_ms), member("pendingMs", &S::pending_ms),
                   member("totalMs", &S::total_ms), member("pendingBucketCount", &S::pending_bucket_count),
                   member("pending", &S::pending), member("nextCursor", &S::next_cursor));
}

// Exactly 10 bytes that SQLite's date function gives back unchanged (a real day written YYYY-MM-DD).
bool is_valid_local_day(sql::Connection& conn, std::string_view text);

// The snapshot, observed at the system clock.
ReadingTimeSnapshot query_reading_time(sql::Connection& conn, const ReadingTimeQuery& query);
// The same observed at `observed_at_epoch_ms` (milliseconds since 1970 UTC); a negative instant, a clock
// set before 1970, fails "reading/stats-unavailable".
ReadingTimeSnapshot query_reading_time_at(sql::Connection& conn, const ReadingTimeQuery& query,
                                          std::int64_t observed_at_epoch_ms);

}  // namespace qm::reading
