/*
 * Runs the reading queries and their row mappers against a real database opened in a temporary
 * directory. The tests insert rows with plain SQL, then compare the results with sums worked out
 * by hand, so a wrong filter, sort order or NULL rule shows up as a wrong number. Some lookups go
 * through functions that take the connection, while others prepare a shared SQL constant and pass
 * its rows through a mapper. The last test needs no database and checks how an error is
 * translated.
 */
#include "reading/reading_queries.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/test_support.h"

namespace qm::reading {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

class ReadingQueries : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the directory must be declared before the
  // database opened in it, and the database before the reference to its connection. Destruction
  // runs the other way round, which ends the database before its directory object.
  ReadingQueries() : db_(db::open_database(tmp_.path() / "data")), conn(db_.connection) {}
  TempDir tmp_;
  db::OpenedDatabase db_;
  sql::Connection& conn;
};

TEST_F(ReadingQueries, LocalDays) {
  // The letters are ten characters long, so a length check alone would let them through, while
  // "2024-2-05" has nine. The February dates need a real calendar: 2024 is a leap year and 2023 is
  // not.
  const std::pair<const char*, bool> cases[] = {
      {"2024-02-29", true}, {"2024-02-30", false}, {"2023-02-29", false},
      {"2024-2-05", false}, {"abcdefghij", false}, {"2024-12-31", true},
  };
  for (const auto& [day, valid] : cases) EXPECT_EQ(query_is_valid_local_day(conn, day), valid) << day;
}

TEST_F(ReadingQueries, PendingAndSettledTotals) {
  EXPECT_FALSE(query_has_pending_reading_sessions(conn));
  EXPECT_FALSE(query_has_pending_reading_sessions_for_backup(conn));
  // With no rows to sum the result is 0, not NULL or an error.
  const auto none = query_pending_reading_totals(conn, std::nullopt, std::nullopt);
  EXPECT_EQ(none.ms, 0);
  EXPECT_EQ(none.rows, 0);
  // The amounts 10, 20 and 40 give a different sum for each choice of rows, so a filter that takes
  // too much or too little cannot reach 70 or 10 by chance.
  conn.exec("INSERT INTO reading_sessions_pending (book_id, local_day, local_hour, ms, started_at, last_at) VALUES "
            "('a', '2024-05-01', 7, 10, 1, 2), ('a', '2024-05-02', 7, 20, 1, 2), ('b', '2024-05-01', 7, 40, 1, 2)");
  EXPECT_TRUE(query_has_pending_reading_sessions_for_backup(conn));
  const auto all = query_pending_reading_totals(conn, std::nullopt, std::nullopt);
  EXPECT_EQ(all.ms, 70);
  EXPECT_EQ(all.rows, 3);
  const auto one = query_pending_reading_totals(conn, "a", "2024-05-01");
  EXPECT_EQ(one.ms, 10);
  EXPECT_EQ(one.rows, 1);

  // Book a has 100 in the totals but 60 in the daily table, which shows the table each sum came
  // from: 100 + 5 = 105 for the totals, 60 + 5 = 65 for the day.
  conn.exec("INSERT INTO reading_time_totals VALUES ('a', 100, NULL, NULL), ('b', 5, 1, 2);"
            "INSERT INTO reading_time_daily VALUES ('a', '2024-05-01', 60), ('b', '2024-05-01', 5);"
            "INSERT INTO reading_time_hourly VALUES ('b', 3, 5), ('a', 9, 60)");
  EXPECT_EQ(query_total_reading_ms(conn, std::nullopt), 105);
  EXPECT_EQ(query_total_reading_ms(conn, "a"), 100);
  EXPECT_EQ(query_daily_reading_ms(conn, std::nullopt, "2024-05-01"), 65);
  EXPECT_EQ(query_daily_reading_ms(conn, "a", "2024-06-01"), 0);

  auto totals = db::prepare_statement(conn, kReadingTimeTotalsSql);
  // A null book filter selects every book.
  const auto rows = db::query_rows(totals, {std::nullopt}, map_reading_time_total_row);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].book_id, "a");
  EXPECT_EQ(rows[0].first_started_at, std::nullopt);
  EXPECT_EQ(rows[1].last_read_at, 2);
  auto daily = db::prepare_statement(conn, kReadingTimeDailySql);
  EXPECT_EQ(db::query_rows(daily, {"b"}, map_reading_time_daily_row).at(0).ms, 5);
  auto hourly = db::prepare_statement(conn, kReadingTimeHourlySql);
  // Book b was inserted first, so finding a at index 0 shows that the query sorts its rows.
  const auto hours = db::query_rows(hourly, {std::nullopt}, map_reading_time_hourly_row);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[0].book_id, "a");
  EXPECT_EQ(hours[0].local_hour, 9);

  // A NULL total ends the whole load with the column type error.
  conn.exec("CREATE TABLE t (book_id TEXT, total_ms INTEGER, f INTEGER, l INTEGER); INSERT INTO t VALUES ('x', NULL, 1, 1)");
  // The other three columns hold valid values, which leaves the NULL total as the cause of the
  // error.
  auto broken = db::prepare_statement(conn, "SELECT book_id, total_ms, f, l FROM t");
  EXPECT_EQ(error_of([&] { db::query_rows(broken, {}, map_reading_time_total_row); }).code, "db/error");
}

TEST_F(ReadingQueries, AnnotationEventLookUps) {
  conn.exec("INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, aggregate_id, "
            "payload_json, created_at) VALUES ('e1', 'note.created', 5, 0, 'd', 'note', 'n1', '{}', 'x'), "
            "('e2', 'note.updated', 1, 0, 'd', 'note', 'n1', '{}', 'x'), "
            "('e3', 'book.opened', 9, 0, 'd', 'book', 'n1', '{}', 'x')");
  // e1 has the later clock value, 5 against 1, yet e2 is the last event, so "last" does not follow
  // the clock. e3 has the same aggregate id but belongs to a book and must be passed over.
  EXPECT_EQ(query_last_annotation_event_id(conn, "n1"), "e2");
  EXPECT_EQ(query_last_annotation_event_id(conn, "n2"), std::nullopt);
  // This check does not look at the aggregate type: e3 is a book event and still counts as
  // existing.
  EXPECT_TRUE(query_event_exists_for_annotation(conn, "e3"));
  EXPECT_FALSE(query_event_exists_for_annotation(conn, "e9"));
}

TEST_F(ReadingQueries, PendingBucketPagesStartAfterTheCursor) {
  conn.exec("INSERT INTO reading_sessions_pending (book_id, local_day, local_hour, ms, started_at, last_at) VALUES "
            "('B', '2024-05-01', 7, 1, 1, 2), ('B', '2024-05-01', 8, 2, 1, 2), ('B', '2024-05-02', 0, 3, 1, 2),"
            "('C', '2024-04-01', 5, 4, 1, 2), ('A', '2024-06-01', 9, 5, 1, 2)");
  auto st = db::prepare_statement(conn, kPendingBucketPageSql);
  std::vector<std::string> keys;
  // The values bound are the book filter, the day filter, the cursor's book, day and hour, and the
  // limit. The key is compared as a whole: B on May 2 at hour 0 follows the cursor although 0 is
  // below 7, and A is left out although its day is later.
  for (const auto& b : db::query_rows(st, {std::nullopt, std::nullopt, "B", "2024-05-01", 7, 10}, map_pending_session_row))
    keys.push_back(fmt::format("{}/{}/{}", b.book_id, b.local_day, b.local_hour));
  EXPECT_EQ(keys, (std::vector<std::string>{"B/2024-05-01/8", "B/2024-05-02/0", "C/2024-04-01/5"}));
  // A null cursor starts at the first key, and the limit of 2 cuts the five buckets down.
  const auto first = db::query_rows(st, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2},
                                map_pending_session_row);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].book_id, "A");
  EXPECT_EQ(first[0].position_at, std::nullopt);
}

TEST(PendingReadingSessionsError, ReplacesOnlyTheTwoClockCodes) {
  const CommandError changed("backup/changed", "pending reading catalog or event clock changed");
  EXPECT_EQ(pending_reading_sessions_error(CommandError("memory/conflict", "x")), changed);
  EXPECT_EQ(pending_reading_sessions_error(CommandError("memory/invalid-input", "y")), changed);
  // An error that already has the target code keeps its own message, so the replacement goes by
  // the incoming code.
  EXPECT_EQ(pending_reading_sessions_error(CommandError("backup/changed", "z")), CommandError("backup/changed", "z"));
  EXPECT_EQ(pending_reading_sessions_error(CommandError("db/error", "w")), CommandError("db/error", "w"));
}

}  // namespace
}  // namespace qm::reading
