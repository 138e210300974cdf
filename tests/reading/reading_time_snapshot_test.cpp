/*
 * Checks the reading time snapshot, which combines settled time from the summary tables with
 * pending time from unsettled session buckets and returns the buckets in pages. A query is
 * validated first; then the snapshot looks at the stale flag and the book, reads the sums, and
 * returns a page with a cursor for the next one. The tests fill the tables by hand and fix the
 * clock, so whole JSON results can be compared. Further tests cover the numeric limits of the
 * sums, recovery from negative amounts through a projection rebuild, and decoding of the query
 * from JSON.
 */
#include "reading/reading_time_snapshot.h"

#include "events/event_log.h"
#include "events/projection_rebuild.h"
#include "events/projection_state.h"
#include "json/decode.h"
#include "json/encode.h"
#include "support/projector_test_support.h"

namespace qm::reading {
namespace {

using qm::testing_support::error_of;

// One error serves for every invalid scope, limit or cursor, so a caller cannot tell from it which
// part was refused.
const CommandError kInvalidTimeQuery("reading/invalid-time-query", "Invalid reading time scope or cursor");

class ReadingTimeSnapshotTest : public events::testing_support::ProjectorTest {
 protected:
  // The fixed time of 1234 makes observedAtEpochMs predictable.
  ReadingTimeSnapshot snapshot(const ReadingTimeQuery& q) { return query_reading_time_at(conn, q, 1234); }
  std::string text(const ReadingTimeQuery& q) { return json::encode_json_text(snapshot(q)); }
  // One bucket per hour 0..n-1 of b1 on 2024-03-01, ms = hour + 1.
  void buckets(int n) {
    // Amounts grow with the hour, so n buckets sum to n(n + 1) / 2: 3 for two buckets and 6 for
    // three. The last column is the position time, left NULL here.
    for (int h = 0; h < n; ++h)
      exec(fmt::format("INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',{},{},100,200,NULL,NULL)", h, h + 1));
  }
};

TEST_F(ReadingTimeSnapshotTest, AnEmptyQueryGivesEverythingOnTheFirstPage) {
  // Absent values are written as null, not left out, so the members are the same for every query.
  EXPECT_EQ(text({}),
            R"({"bookId":null,"localDay":null,"observedAtEpochMs":1234,"settledMs":0,"pendingMs":0,"totalMs":0,)"
            R"("pendingBucketCount":0,"pending":[],"nextCursor":null})");
  const ReadingTimeSnapshot now = query_reading_time(conn, {});
  // This call reads the real clock. The bound also catches a wrong unit, since the current time in
  // seconds is about a thousand times smaller.
  EXPECT_GT(now.observed_at_epoch_ms, 1700000000000);
}

TEST_F(ReadingTimeSnapshotTest, ChecksEveryPartOfTheQueryBeforeReading) {
  const std::string long_id(257, 'b');
  struct Case {
    const char* rule;
    ReadingTimeQuery query;
    bool valid;
  };
  // Limits run from 1 to 100 and cursor hours from 0 to 23. A cursor must agree with the book and
  // day filters when they are set, as it would otherwise continue a different list. Without a book
  // filter a cursor may name any book.
  const Case cases[] = {
      {"limit 0", {.limit = 0}, false},
      {"limit -1", {.limit = -1}, false},
      {"limit 101", {.limit = 101}, false},
      {"limit 1", {.limit = 1}, true},
      {"limit 100", {.limit = 100}, true},
      {"a leap day", {.local_day = "2024-02-29"}, true},
      {"no leap day", {.local_day = "2023-02-29"}, false},
      {"not 10 bytes", {.local_day = "2024-2-9"}, false},
      {"slashes", {.local_day = "2024/02/29"}, false},
      {"a blank book", {.book_id = " \t"}, false},
      {"a long book id", {.book_id = long_id}, false},
      {"cursor hour 24", {.after = ReadingTimeCursor{"b1", "2024-03-01", 24}}, false},
      {"cursor hour -1", {.after = ReadingTimeCursor{"b1", "2024-03-01", -1}}, false},
      {"cursor hour 0", {.after = ReadingTimeCursor{"b1", "2024-03-01", 0}}, true},
      {"cursor hour 23", {.after = ReadingTimeCursor{"b1", "2024-03-01", 23}}, true},
      {"cursor day invalid", {.after = ReadingTimeCursor{"b1", "2024-13-01", 1}}, false},
      {"cursor book blank", {.after = ReadingTimeCursor{"", "2024-03-01", 1}}, false},
      {"cursor of another book", {.book_id = "b1", .after = ReadingTimeCursor{"b2", "2024-03-01", 1}}, false},
      {"cursor of another day", {.local_day = "2024-03-02", .after = ReadingTimeCursor{"b1", "2024-03-01", 1}}, false},
      {"cursor of any book without a book", {.after = ReadingTimeCursor{"b2", "2024-03-01", 1}}, true},
      {"cursor of the book and day", {.book_id = "b1", .local_day = "2024-03-01", .after = ReadingTimeCursor{"b1", "2024-03-01", 1}}, true},
  };
  // The valid queries that filter by b1 need the book to exist. b2 is not imported, yet a cursor
  // naming it is accepted, so a cursor's book is checked for form and not looked up.
  import_book("b1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    if (c.valid)
      EXPECT_NO_THROW(snapshot(c.query));
    else
      EXPECT_EQ(error_of([&] { snapshot(c.query); }), kInvalidTimeQuery);
  }
}

TEST_F(ReadingTimeSnapshotTest, StalenessThenTheBookThenTheClock) {
  EXPECT_EQ(error_of([&] { snapshot({.book_id = "nope"}); }),
            CommandError("library/book-not-found", "Unknown reading time book"));
  // A clock value below 0 is refused as unavailable statistics, not returned as an observation
  // time.
  EXPECT_EQ(error_of([&] { query_reading_time_at(conn, {}, -1); }).code, "reading/stats-unavailable");
  events::set_projections_stale(conn, true);
  // The query that gave book-not-found above now reports staleness, which proves that the flag is
  // checked before the book.
  EXPECT_EQ(error_of([&] { snapshot({.book_id = "nope"}); }),
            CommandError("reading/stats-stale", "Wait for reading projection recovery"));
  // The query is checked before the transaction.
  EXPECT_EQ(error_of([&] { snapshot({.limit = 0}); }), kInvalidTimeQuery);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(ReadingTimeSnapshotTest, PagesOfPendingBucketsInKeyOrder) {
  import_book("b1");
  buckets(3);
  // Exactly `limit` buckets: all of them and no cursor.
  ReadingTimeSnapshot s = snapshot({.limit = 3});
  // A full page does not by itself mean that more follows. The cursor appears when a further
  // bucket exists, which saves the caller an empty last page.
  EXPECT_EQ(s.pending.size(), 3u);
  EXPECT_FALSE(s.next_cursor);

  s = snapshot({.book_id = "b1", .limit = 2});
  // Count and sum cover the three matching buckets, 1 + 2 + 3 = 6, although the page holds two.
  EXPECT_EQ(s.pending_bucket_count, 3);
  EXPECT_EQ(s.pending_ms, 6);
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(json::encode_json_text(s.pending[0]),
            R"({"bookId":"b1","localDay":"2024-03-01","localHour":0,"ms":1,"startedAt":100,"lastAt":200,"positionAt":null})");
  ASSERT_TRUE(s.next_cursor);
  // The cursor is the key of the last bucket returned, and the next page starts strictly after it.
  // Here that is hour 1, so hour 2 follows.
  EXPECT_EQ(json::encode_json_text(*s.next_cursor), R"({"bookId":"b1","localDay":"2024-03-01","localHour":1})");

  s = snapshot({.book_id = "b1", .after = s.next_cursor, .limit = 2});
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].local_hour, 2);
  EXPECT_FALSE(s.next_cursor);
  // The cursor moves the page but does not narrow the count.
  EXPECT_EQ(s.pending_bucket_count, 3);

  // Hours compare as integers and days as text.
  exec("INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',10,1,100,200,NULL,5),"
       "('b1','2024-02-28',23,1,100,200,NULL,NULL),('a0','2024-12-31',0,1,100,200,NULL,NULL)");
  s = snapshot({});
  std::vector<std::string> keys;
  for (const auto& b : s.pending) keys.push_back(b.book_id + "/" + b.local_day + "/" + std::to_string(b.local_hour));
  // As text, hour 10 would sort before hour 2. a0 comes first despite its late day, because the
  // book is the leading part of the key, and it is listed although it was not imported.
  EXPECT_EQ(keys, (std::vector<std::string>{"a0/2024-12-31/0", "b1/2024-02-28/23", "b1/2024-03-01/0", "b1/2024-03-01/1",
                                            "b1/2024-03-01/2", "b1/2024-03-01/10"}));
  EXPECT_EQ(s.pending.back().position_at, 5);
}

TEST_F(ReadingTimeSnapshotTest, SettledTimeComesFromTotalsOrFromTheDay) {
  import_book("b1");
  // Totals and days disagree on purpose: b1 has 1000 in total but 300 + 400 = 700 over its days.
  // That reveals which table a snapshot read.
  exec("INSERT INTO reading_time_totals VALUES ('b1', 1000, 1, 2), ('b2', 50, 1, 2);"
       "INSERT INTO reading_time_daily VALUES ('b1', '2024-03-01', 300), ('b1', '2024-03-02', 400), ('b2', '2024-03-01', 5);");
  buckets(2);
  exec("INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-02',0,10,100,200,NULL,NULL)");
  const ReadingTimeSnapshot all = snapshot({});
  // Without a filter, settled time is 1000 + 50. Pending time is 1 + 2 from the helper plus 10 on
  // March 2.
  EXPECT_EQ(all.settled_ms, 1050);
  EXPECT_EQ(all.pending_ms, 13);
  EXPECT_EQ(all.total_ms, 1063);
  const ReadingTimeSnapshot book = snapshot({.book_id = "b1"});
  EXPECT_EQ(book.settled_ms, 1000);  // the totals table disagrees with the days: each answers for itself
  const ReadingTimeSnapshot day = snapshot({.book_id = "b1", .local_day = "2024-03-01"});
  // A day filter switches the source to the daily table, and the pending sum shrinks to that day's
  // two buckets.
  EXPECT_EQ(day.settled_ms, 300);
  EXPECT_EQ(day.pending_ms, 3);
  EXPECT_EQ(day.pending_bucket_count, 2);
  EXPECT_TRUE(json::encode_json_text(day).starts_with(
      R"({"bookId":"b1","localDay":"2024-03-01","observedAtEpochMs":1234,"settledMs":300,"pendingMs":3,"totalMs":303,)"
      R"("pendingBucketCount":2,"pending":[{)"))
      << json::encode_json_text(day);
  // A day without a book adds up the books: 300 + 5.
  EXPECT_EQ(snapshot({.local_day = "2024-03-01"}).settled_ms, 305);
}

TEST_F(ReadingTimeSnapshotTest, TotalsStayExactForTheWebApplication) {
  struct Case {
    std::int64_t settled;
    std::int64_t pending;
    std::optional<std::string> error;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // 9007199254740991 is 2^53 - 1, the largest integer up to which JavaScript numbers are exact.
  // The first case lands on it and passes; the second goes one over. With -1 and 1, or 5 and -1,
  // the sum would fit, so the two parts are checked as well as the total. The last case has its
  // own message because the 64-bit addition itself overflows, and that is reported before the
  // range.
  const Case cases[] = {
      {9007199254740990, 1, std::nullopt},
      {9007199254740991, 1, "Reading duration is outside the exact JSON integer range"},
      {-1, 1, "Reading duration is outside the exact JSON integer range"},
      {5, -1, "Reading duration is outside the exact JSON integer range"},
      {max, 1, "Reading duration overflow"},
  };
  for (const Case& c : cases) {
    exec(fmt::format("DELETE FROM reading_time_totals; DELETE FROM reading_sessions_pending;"
                     "INSERT INTO reading_time_totals VALUES ('b1', {}, NULL, NULL);"
                     "INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',0,{},1,1,NULL,NULL)",
                     c.settled, c.pending));
    if (c.error)
      EXPECT_EQ(error_of([&] { snapshot({}); }), CommandError("reading/stats-invalid", *c.error)) << c.settled;
    else
      EXPECT_EQ(snapshot({}).total_ms, 9007199254740991);
  }
}

TEST_F(ReadingTimeSnapshotTest, SumsANegativeAmountLoweredHealAtTheNextRebuild) {
  // A peer's session measured across a clock set back, in the log with the sums it lowered.
  const events::EventRow events[] = {
      event("book.sessionRecorded", {{"bookId", "b1"}, {"ms", 600000}, {"localDay", "2024-03-01"}, {"localHour", 9}},
            1000),
      event("book.sessionRecorded", {{"bookId", "b1"}, {"ms", -3300000}, {"localDay", "2024-03-01"}, {"localHour", 9}},
            2000),
  };
  // This puts the events in the log, and the summary rows are written by hand below. The sums are
  // 600000 - 3300000 = -2700000.
  for (const auto& e : events) events::insert_domain_event(conn, e, /*remote=*/true, std::nullopt);
  exec("INSERT INTO reading_time_totals VALUES ('b1', -2700000, 1000, 2000);"
       "INSERT INTO reading_time_daily VALUES ('b1', '2024-03-01', -2700000);"
       "INSERT INTO reading_time_hourly VALUES ('b1', 9, -2700000)");
  // A negative sum is refused, not shown as 0.
  EXPECT_EQ(error_of([&] { snapshot({}); }).code, "reading/stats-invalid");

  // The rebuild derives the tables from the log again and counts the negative session as nothing,
  // which leaves the 600000 of the first one. The log itself needs no correction.
  events::rebuild_projections_tx(conn);
  EXPECT_EQ(snapshot({}).settled_ms, 600000);
  EXPECT_EQ(snapshot({.local_day = "2024-03-01"}).settled_ms, 600000);
  EXPECT_EQ(rows("SELECT ms FROM reading_time_hourly"), std::vector<std::string>{"600000"});
}

TEST(ReadingTimeQueryForm, RefusesUndeclaredMembers) {
  struct Case {
    const char* query;
    const char* error;  // nullptr: decodes
  };
  // Both structures decode from an object or an array. In an object null stands for an absent
  // optional member, but an array must have its full length. Names are case-sensitive. When two
  // members are missing, the first declared one is reported. "d" decodes as a day, since the
  // calendar check belongs to the snapshot and not to decoding.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"limit":null,"after":["b","d",3]})", nullptr},
      {R"([null,null,{"bookId":"b","localDay":"d","localHour":1},5])", nullptr},
      {R"({"offset":1})", "unknown field `offset`, expected one of `bookId`, `localDay`, `after`, `limit`"},
      {R"({"BookId":"b"})", "unknown field `BookId`, expected one of `bookId`, `localDay`, `after`, `limit`"},
      {R"({"after":{"bookId":"b","localDay":"d","localHour":1,"x":1}})",
       "unknown field `x`, expected one of `bookId`, `localDay`, `localHour`"},
      {R"({"after":{"bookId":"b","localDay":"d"}})", "missing field `localHour`"},
      {R"({"after":{"localDay":"d"}})", "missing field `bookId`"},
      {R"({"after":"b"})", "invalid type: string \"b\", expected struct ReadingTimeCursor"},
      {R"({"after":true})", "invalid type: boolean `true`, expected struct ReadingTimeCursor"},
      {R"([null,null,null])", "invalid length 3, expected struct ReadingTimeQuery with 4 elements"},
      {R"({"after":["b","d"]})", "invalid length 2, expected struct ReadingTimeCursor with 3 elements"},
  };
  for (const Case& c : cases) {
    try {
      json::decode_value<ReadingTimeQuery>(nlohmann::json::parse(c.query));
      // Reached when decoding succeeds, so a case that expects an error fails here instead of
      // passing silently.
      EXPECT_EQ(c.error, nullptr) << c.query;
    } catch (const json::DecodeError& e) {
      // A case that should decode compares with an empty text, so an unexpected error is printed
      // with its message.
      EXPECT_EQ(e.text(), c.error ? c.error : "") << c.query;
    }
  }
}

}  // namespace
}  // namespace qm::reading
