/*
 * Applies reading events to a database and checks two kinds of state: the position kept in the
 * books row, and the reading time summed in the totals, daily and hourly tables. The text form of
 * a position is tested first by calling normalized_progress_json, since the position cases compare
 * that text byte for byte. A position replaces the stored one only under certain conditions, while
 * time is added to what is there. A session event does both at once, with its position nested
 * under `progress`.
 */
#include "reading/apply_reading.h"

#include "support/projector_test_support.h"

namespace qm::reading {
namespace {

using Json = nlohmann::json;
using events::testing_support::Case;
using events::testing_support::ProjectorCases;
using events::testing_support::Sql;
using events::testing_support::Step;
using events::testing_support::T;

// Gives the positions a books row to land in; the id doubles as title and file name.
Step imported(const std::string& id) {
  return Step{"book.imported", {{"bookId", id}, {"title", id}, {"format", "epub"}, {"fileName", id}}};
}
// Here the position members sit at the top level of the payload beside bookId. `p` is taken by
// value, so adding the id does not touch the caller's object. `wall` is the time the position is
// expected to be stored under.
Step progressed(Json p, std::int64_t wall) {
  p["bookId"] = "b1";
  return Step{"book.progressed", p, wall};
}

TEST(NormalizedProgress, TakesFiveMembersInKeyOrder) {
  struct Row {
    Json progress;
    const char* text;
  };
  // An empty locator becomes a null cfi, but an empty chapterHref stays "". 42.0 is written as 42
  // and 42.5 is kept, while a location of 3.5 or "9" is not a whole number and becomes 0. The
  // third text needs the delimiter j, because the cfi inside it contains the two characters that
  // would end a plain raw string.
  const Row cases[] = {
      {Json::object(), R"({"cfi":null,"currentLocation":0,"href":null,"progressPercent":0,"totalLocations":0})"},
      {{{"locator", ""}, {"chapterHref", ""}, {"progressPercent", 42.0}},
       R"({"cfi":null,"currentLocation":0,"href":"","progressPercent":42,"totalLocations":0})"},
      {{{"locator", "epubcfi(/6/4)"}, {"progressPercent", 42.5}, {"currentLocation", 3.5}, {"totalLocations", "9"}},
       R"j({"cfi":"epubcfi(/6/4)","currentLocation":0,"href":null,"progressPercent":42.5,"totalLocations":0})j"},
      {{{"currentLocation", 3}, {"totalLocations", 10}, {"progressPercent", "7"}, {"extra", true}},
       R"({"cfi":null,"currentLocation":3,"href":null,"progressPercent":0,"totalLocations":10})"},
  };
  // The rows have no names, so a failure prints the input instead.
  for (const auto& c : cases) EXPECT_EQ(normalized_progress_json(c.progress), c.text) << c.progress.dump();
}

class ReadingEvents : public ProjectorCases {};

// There is no WHERE, so a case using this must have a single book in the table.
constexpr const char* kPosition =
    "SELECT progress_json, progress_percent, reading_status, last_opened_at, progress_observed_at FROM books";
// SELECT * ties the expected strings to the column order: book, milliseconds, earliest instant,
// latest instant.
constexpr const char* kTotals = "SELECT * FROM reading_time_totals";
// One row per book and local day; the next query does the same for the local hour.
constexpr const char* kDaily = "SELECT * FROM reading_time_daily ORDER BY local_day";
constexpr const char* kHourly = "SELECT * FROM reading_time_hourly ORDER BY local_hour";

TEST_F(ReadingEvents, Positions) {
  // What a position with nothing but a percentage is stored as: the other four members get their
  // defaults.
  const std::string n42 = R"({"cfi":null,"currentLocation":0,"href":null,"progressPercent":42,"totalLocations":0})";
  const std::string n50 = R"({"cfi":null,"currentLocation":0,"href":null,"progressPercent":50,"totalLocations":0})";
  // A position is taken when it is further on, or equally far and observed later. Stored 50 at
  // 2000 ignores 42 at 3000 despite the later time, and takes 50 at 3000. Stored 50 at 3000
  // ignores 50 at 2000, including its status. Where progress_json is NULL the percentage column
  // stands in: 60 holds against 50, and the text stays NULL. The Sql steps set up such states
  // directly. Taking a position from 2000 must not pull back the times set by an opening at 9000.
  run_cases({
      {"a first position is taken",
       {imported("b1")},
       progressed({{"progressPercent", 42.0}, {"status", "reading"}}, 2000),
       true,
       {},
       {{kPosition, {n42 + "|42|reading|" + T(2000) + "|2000"}}}},
      {"a missing progressPercent stores 0 in the text and leaves progress_percent",
       {imported("b1"), Sql("UPDATE books SET progress_percent = 0")},
       progressed({{"currentLocation", 5}, {"totalLocations", 10}}, 2000),
       true,
       {},
       {{"SELECT progress_json, progress_percent FROM books",
         {R"({"cfi":null,"currentLocation":5,"href":null,"progressPercent":0,"totalLocations":10}|0)"}}}},
      {"a position behind the stored one changes nothing, not even last_opened_at",
       {imported("b1"), progressed({{"progressPercent", 50}}, 2000)},
       progressed({{"progressPercent", 42}}, 3000),
       true,
       {},
       {{kPosition, {n50 + "|50|unread|" + T(2000) + "|2000"}}}},
      {"an equal position observed earlier changes nothing",
       {imported("b1"), progressed({{"progressPercent", 50}}, 3000)},
       progressed({{"progressPercent", 50}, {"status", "reading"}}, 2000),
       true,
       {},
       {{kPosition, {n50 + "|50|unread|" + T(3000) + "|3000"}}}},
      {"an equal position observed later is taken",
       {imported("b1"), progressed({{"progressPercent", 50}}, 2000)},
       progressed({{"progressPercent", 50}, {"status", "reading"}}, 3000),
       true,
       {},
       {{kPosition, {n50 + "|50|reading|" + T(3000) + "|3000"}}}},
      {"a finished book stays finished while its position moves on",
       {imported("b1"), {"book.finished", {{"bookId", "b1"}}}},
       progressed({{"progressPercent", 50}, {"status", "reading"}}, 2000),
       true,
       {},
       {{kPosition, {n50 + "|50|finished|" + T(2000) + "|2000"}}}},
      {"without progress_json the stored position is its progress_percent alone",
       {imported("b1"), Sql("UPDATE books SET progress_percent = 60")},
       progressed({{"progressPercent", 50}}, 2000),
       true,
       {},
       {{"SELECT progress_json, progress_percent FROM books", {"NULL|60"}}}},
      {"last_opened_at and updated_at never move back",
       {imported("b1"), {"book.opened", {{"bookId", "b1"}}, 9000}},
       progressed({{"progressPercent", 50}}, 2000),
       true,
       {},
       {{"SELECT last_opened_at, updated_at FROM books", {T(9000) + "|" + T(9000)}}}},
  });
}

TEST_F(ReadingEvents, ReadingTime) {
  // Sums grow by the milliseconds and the range only widens: 10 at 3000 to 4000 plus 5 at 3500
  // gives 15 with the same range, and a session from 500 to 900 moves a start of 1000 back to 500.
  // Negative or fractional milliseconds count as 0, yet the rows are still written, so the day and
  // hour show 0. Instants in the wrong order are swapped: 3600000 and 300000 against a stored 1000
  // to 2000 leave 1000 to 3600000. The position's time is its own observedAt, else the session's
  // end.
  run_cases({
      {"time recorded without atEpochMs uses the wall ms and adds to its day",
       {imported("b1")},
       {"book.timeRecorded", {{"bookId", "b1"}, {"ms", 60000}, {"localDay", "2024-03-01"}}, 5000},
       true,
       {},
       {{kTotals, {"b1|60000|5000|5000"}}, {kDaily, {"b1|2024-03-01|60000"}}, {kHourly, {}}}},
      {"time recorded widens the stored range only outward",
       {imported("b1"), Sql("INSERT INTO reading_time_totals VALUES ('b1', 10, 3000, 4000)")},
       {"book.timeRecorded", {{"bookId", "b1"}, {"ms", 5}, {"atEpochMs", 3500}, {"localHour", 7}}},
       true,
       {},
       {{kTotals, {"b1|15|3000|4000"}}, {kDaily, {}}, {kHourly, {"b1|7|5"}}}},
      {"a session adds its time between its instants, to its day and hour",
       {imported("b1"), {"book.sessionRecorded", {{"bookId", "b1"}, {"ms", 100}, {"startedAt", 1000}, {"endedAt", 2000},
                                                  {"localDay", "2024-01-01"}, {"localHour", 9}}}},
       {"book.sessionRecorded", {{"bookId", "b1"}, {"ms", 50}, {"startedAt", 500}, {"endedAt", 900},
                                 {"localDay", "2024-01-01"}, {"localHour", 9}}},
       true,
       {},
       {{kTotals, {"b1|150|500|2000"}}, {kDaily, {"b1|2024-01-01|150"}}, {kHourly, {"b1|9|150"}}}},
      {"a session without instants ends at the wall ms and starts where it ends",
       {imported("b1")},
       {"book.sessionRecorded", {{"bookId", "b1"}, {"ms", 7.5}}, 8000},
       true,
       {},
       {{kTotals, {"b1|0|8000|8000"}}}},
      {"a session's position is stamped with its end, not with the event's time",
       {imported("b1")},
       {"book.sessionRecorded", {{"bookId", "b1"}, {"ms", 10}, {"endedAt", 4000},
                                 {"progress", {{"progressPercent", 20}, {"status", "reading"}}}}, 9000},
       true,
       {},
       {{kPosition, {R"({"cfi":null,"currentLocation":0,"href":null,"progressPercent":20,"totalLocations":0}|20|reading|)" +
                     T(4000) + "|4000"}}}},
      {"a session's position observedAt overrides the end",
       {imported("b1")},
       {"book.sessionRecorded", {{"bookId", "b1"}, {"endedAt", 4000},
                                 {"progress", {{"progressPercent", 20}, {"observedAt", 3000}}}}},
       true,
       {},
       {{"SELECT progress_observed_at FROM books", {"3000"}}}},
      {"a session whose progress is a text adds the time and ignores the position",
       {imported("b1")},
       {"book.sessionRecorded", {{"bookId", "b1"}, {"ms", 10}, {"progress", "50%"}}},
       true,
       {},
       {{kTotals, {"b1|10|1000|1000"}}, {"SELECT progress_json FROM books", {"NULL"}}}},
      {"a negative time recorded lowers nothing",
       {imported("b1"), Sql("INSERT INTO reading_time_totals VALUES ('b1', 600000, 1000, 2000);"
                            "INSERT INTO reading_time_daily VALUES ('b1', '2024-03-01', 600000);"
                            "INSERT INTO reading_time_hourly VALUES ('b1', 9, 600000)")},
       {"book.timeRecorded", {{"bookId", "b1"}, {"ms", -1000}, {"atEpochMs", 1500}, {"localDay", "2024-03-01"},
                              {"localHour", 9}}},
       true,
       {},
       {{kTotals, {"b1|600000|1000|2000"}}, {kDaily, {"b1|2024-03-01|600000"}}, {kHourly, {"b1|9|600000"}}}},
      {"a session ending before it started counts as nothing read and still takes its position",
       {imported("b1"), Sql("INSERT INTO reading_time_totals VALUES ('b1', 600000, 1000, 2000)")},
       {"book.sessionRecorded", {{"bookId", "b1"}, {"ms", -3300000}, {"startedAt", 3600000}, {"endedAt", 300000},
                                 {"localDay", "2024-03-01"}, {"localHour", 9},
                                 {"progress", {{"progressPercent", 30}}}}},
       true,
       {},
       {{kTotals, {"b1|600000|1000|3600000"}},
        {kDaily, {"b1|2024-03-01|0"}},
        {kHourly, {"b1|9|0"}},
        {"SELECT progress_percent, progress_observed_at FROM books", {"30|300000"}}}},
      {"a session's earlier instant is its start",
       {imported("b1")},
       {"book.sessionRecorded", {{"bookId", "b1"}, {"ms", 5000}, {"startedAt", 3305000}, {"endedAt", 5000}}},
       true,
       {},
       {{kTotals, {"b1|5000|5000|3305000"}}}},
      {"time for a book without bookId fails before any statement",
       {},
       {"book.timeRecorded", {{"ms", 10}}},
       true,
       CommandError("internal", "event book.timeRecorded: missing required field `bookId`"),
       {{kTotals, {}}}},
  });
}

TEST_F(ReadingEvents, TheSameTimeEventAppliedTwiceAddsTwice) {
  // No book is imported, so reading time accrues without a books row. The event has no atEpochMs,
  // and 1000 is expected as both first and last instant.
  const events::EventRow e = event("book.timeRecorded", {{"bookId", "b1"}, {"ms", 60000}, {"localDay", "2024-03-01"}});
  EXPECT_TRUE(events::apply_domain_event(conn, e));
  // The projection does not recognize an event it has already applied: 60000 becomes 120000 in the
  // total and in the day. Applying an event once is up to the caller.
  EXPECT_TRUE(events::apply_domain_event(conn, e));
  EXPECT_EQ(row(kTotals), "b1|120000|1000|1000");
  EXPECT_EQ(row(kDaily), "b1|2024-03-01|120000");
}

TEST_F(ReadingEvents, AMergedBookIdAccruesOnTheKeptBook) {
  import_book("keep");
  import_book("gone");
  // Asserted, because without the merge the next event would be counted for "gone" and the final
  // comparison would say nothing about redirection.
  ASSERT_TRUE(apply("book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}));
  EXPECT_TRUE(apply("book.timeRecorded", {{"bookId", "gone"}, {"ms", 5}}));
  // The event came after the merge and still named "gone"; its 5 ms are on "keep".
  EXPECT_EQ(row(kTotals), "keep|5|1000|1000");
}

}  // namespace
}  // namespace qm::reading
