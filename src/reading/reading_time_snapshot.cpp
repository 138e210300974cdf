/*
 * Adds settled and pending reading time for one book or all books, on one day or over all time,
 * and attaches one page of the pending buckets. The whole query is checked before the transaction
 * opens. Inside it come the checks on the projections, the book and the clock, then the sums and
 * the page, so all the amounts describe one state of the database. A caller pages on by sending
 * `next_cursor` back as `after` with the same book and day.
 */
#include "reading/reading_time_snapshot.h"

#include "core/command_error.h"
#include "core/time.h"
#include "core/transaction.h"
#include "db/query.h"
#include "events/projection_state.h"
#include "json/number_format.h"
#include "library/library_queries.h"
#include "reading/reading_time_totals.h"

namespace qm::reading {

namespace {

constexpr std::int64_t kDefaultTimeLimit = 50;
constexpr std::int64_t kMaxTimeLimit = 100;

CommandError invalid_time_query() {
  return CommandError::reading_invalid_time_query("Invalid reading time scope or cursor");
}

}  // namespace

bool is_valid_local_day(sql::Connection& conn, std::string_view text) {
  // The length is tested first, so text of any other size is refused without running a query.
  return text.size() == 10 && reading::query_is_valid_local_day(conn, text);
}

ReadingTimeSnapshot query_reading_time(sql::Connection& conn, const ReadingTimeQuery& query) {
  return query_reading_time_at(conn, query, unix_millis_now());
}

ReadingTimeSnapshot query_reading_time_at(sql::Connection& conn, const ReadingTimeQuery& query,
                                          std::int64_t observed_at_epoch_ms) {
  const std::int64_t limit = query.limit.value_or(kDefaultTimeLimit);
  // The days are checked by SQLite before anything else, so a database failure there comes first.
  const bool day_ok = !query.local_day || is_valid_local_day(conn, *query.local_day);
  // Computed before the results are combined, so it runs even when the limit or the first day is
  // already bad.
  const bool cursor_day_ok = !query.after || is_valid_local_day(conn, query.after->local_day);
  bool valid = limit >= 1 && limit <= kMaxTimeLimit && day_ok && cursor_day_ok &&
               (!query.book_id || is_valid_reading_book_id(*query.book_id));
  // A cursor must lie within the query's own scope: with the day 2024-03-01 asked for, a cursor on
  // 2024-03-02 is refused.
  if (valid && query.after) {
    const ReadingTimeCursor& c = *query.after;
    valid = is_valid_reading_book_id(c.book_id) && c.local_hour >= 0 && c.local_hour < kHoursPerDay &&
            (!query.book_id || c.book_id == *query.book_id) && (!query.local_day || c.local_day == *query.local_day);
  }
  if (!valid) throw invalid_time_query();

  return sql::in_deferred_transaction(conn, [&] {
    if (events::projections_stale(conn))
      throw CommandError::reading_stats_stale("Wait for reading projection recovery");
    if (query.book_id && !library::query_book_exists_for_reading(conn, *query.book_id))
      throw CommandError::library_book_not_found("Unknown reading time book");
    if (observed_at_epoch_ms < 0)
      throw CommandError::reading_stats_unavailable("the system clock is set before 1970-01-01 00:00:00 UTC");

    ReadingTimeSnapshot snap;
    snap.book_id = query.book_id;
    snap.local_day = query.local_day;
    snap.observed_at_epoch_ms = observed_at_epoch_ms;
    snap.settled_ms = query.local_day ? reading::query_daily_reading_ms(conn, query.book_id, *query.local_day)
                                      : reading::query_total_reading_ms(conn, query.book_id);
    // Neither cursor nor limit is passed, so these totals cover the whole scope whichever page is
    // asked for.
    const reading::PendingReadingTotals pending =
        reading::query_pending_reading_totals(conn, query.book_id, query.local_day);
    snap.pending_ms = pending.ms;
    snap.pending_bucket_count = pending.rows;

    {
      auto st = db::prepare_statement(conn, reading::kPendingBucketPageSql);
      const ReadingTimeCursor* after = query.after ? &*query.after : nullptr;
      // The three cursor values are null together on a first page. One row beyond the limit is
      // requested, only to learn whether more follow.
      snap.pending = db::query_rows(
          st,
          {query.book_id, query.local_day, after ? db::Param(after->book_id) : db::Param(nullptr),
           after ? db::Param(after->local_day) : db::Param(nullptr),
           after ? db::Param(after->local_hour) : db::Param(nullptr), limit + 1},
          reading::map_pending_session_row);
    }
    // With a limit of 50, a 51st row is dropped and the cursor names the 50th, so the next page
    // starts at the dropped one. Exactly 50 rows leave `next_cursor` empty.
    if (snap.pending.size() > static_cast<std::size_t>(limit)) {
      snap.pending.resize(static_cast<std::size_t>(limit));
      const reading::PendingReadingBucket& last = snap.pending.back();
      snap.next_cursor = ReadingTimeCursor{last.book_id, last.local_day, last.local_hour};
    }

    // On overflow the builtin stores a wrapped sum, which could pass the range test below, so this
    // check has to come first.
    if (__builtin_add_overflow(snap.settled_ms, snap.pending_ms, &snap.total_ms))
      throw CommandError::reading_stats_invalid("Reading duration overflow");
    // When neither part is negative, a total under the bound means both parts are under it too, so
    // only the total is compared.
    if (snap.settled_ms < 0 || snap.pending_ms < 0 || snap.total_ms >= json::kExactIntegerBound)
      throw CommandError::reading_stats_invalid("Reading duration is outside the exact JSON integer range");
    return snap;
  });
}

}  // namespace qm::reading
