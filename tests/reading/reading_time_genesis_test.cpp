/*
 * Checks how reading time that the tables hold but the event log does not explain is turned into
 * book.timeRecorded events. The first tests cover the arithmetic without a database: subtract what
 * the log explains, then spread the remaining days over the remaining hours. The fixture tests run
 * the whole step on a database and look at the new events, the untouched tables and the stamp in
 * local_device that marks the step as done. Importing reading time replaces the three tables and
 * clears that stamp, so the two operations are tested together.
 */
#include "reading/reading_time_genesis.h"

#include "events/event_log.h"
#include "json/encode.h"
#include "support/projector_test_support.h"

namespace qm::reading {
namespace {

using events::EventRow;
using qm::testing_support::error_of;

using Cells = std::vector<ReadingTimeCell>;

TEST(ReadingRemainder, ResidualsKeepWhatTheLogDoesNotExplain) {
  const DayAmounts baseline = {{"2024-01-01", 10}, {"2024-01-02", 5}, {"2024-01-03", 7}};
  const DayAmounts explained = {{"2024-01-02", 5}, {"2024-01-03", 3}, {"2024-01-09", 99}};
  // Subtraction goes key by key and drops what is not positive: January 1 keeps 10, January 2
  // gives 5 - 5 = 0 and disappears, January 3 keeps 7 - 3 = 4. January 9 is known to the log alone
  // and adds nothing.
  EXPECT_EQ(daily_reading_residual(baseline, &explained), (DayAmounts{{"2024-01-01", 10}, {"2024-01-03", 4}}));
  // A null pointer means the log explains nothing for the book, so the baseline comes back whole.
  EXPECT_EQ(daily_reading_residual(baseline, nullptr), baseline);
  const HourAmounts hours = {{9, 4}, {10, 4}};
  const HourAmounts hours_explained = {{10, 6}};
  // Hour 10 would be 4 - 6 = -2. It is dropped, and the excess is not taken from hour 9.
  EXPECT_EQ(hourly_reading_residual(hours, &hours_explained), (HourAmounts{{9, 4}}));
}

TEST(ReadingRemainder, SpreadsDaysOverHoursInProportion) {
  struct Case {
    const char* rule;
    DayAmounts days;
    HourAmounts hours;
    Cells cells;
  };
  // Day amounts are binding and hours act as weights. In the worked example the days hold 10 ms
  // and the hours 9, yet each day's cells add up to its 5: 2 + 2 + 1 and 1 + 1 + 3. The hours then
  // receive 3, 3 and 4. In the last case the two weights sum to 2^63, one more than a signed
  // 64-bit integer can hold, and amount times weight is far larger, so the calculation needs a
  // wider type.
  const Case cases[] = {
      {"the worked example",
       {{"D1", 5}, {"D2", 5}},
       {{1, 3}, {2, 3}, {3, 3}},
       {{"D1", 1, 2}, {"D1", 2, 2}, {"D1", 3, 1}, {"D2", 1, 1}, {"D2", 2, 1}, {"D2", 3, 3}}},
      {"no hours: each day whole on hour 0", {{"D1", 7}, {"D2", 3}}, {}, {{"D1", 0, 7}, {"D2", 0, 3}}},
      {"exact proportions", {{"D1", 10}}, {{8, 1}, {9, 3}}, {{"D1", 8, 2}, {"D1", 9, 8}}},
      {"hours smaller than the days", {{"D1", 100}}, {{8, 1}}, {{"D1", 8, 100}}},
      {"the leftover goes to the last of the largest shares", {{"D1", 1}, {"D2", 1}, {"D3", 1}}, {{4, 1}, {5, 1}},
       {{"D1", 4, 1}, {"D2", 5, 1}, {"D3", 5, 1}}},
      {"amounts near the 64-bit limit", {{"D1", std::int64_t{1} << 62}}, {{1, std::int64_t{1} << 62}, {2, std::int64_t{1} << 62}},
       {{"D1", 1, std::int64_t{1} << 61}, {"D1", 2, std::int64_t{1} << 61}}},
  };
  for (const Case& c : cases) EXPECT_EQ(allocate_reading_remainder(c.days, c.hours), c.cells) << c.rule;
}

class Genesis : public events::testing_support::ProjectorTest {
 protected:
  std::string device() { return row("SELECT device_id FROM local_device"); }
  // A NULL column comes back as the text "NULL", which the tests compare against.
  std::string stamp() { return row("SELECT reading_time_genesis_at FROM local_device"); }
  // The worked example: 5 + 5 ms over two days and 3 + 3 + 3 ms over three hours of one book.
  void worked_example() {
    // Days and hours are inserted in descending order, so the ascending order expected of the
    // events cannot come from insertion order.
    exec("INSERT INTO reading_time_totals VALUES ('b1', 10, 1000, 9000);"
         "INSERT INTO reading_time_daily VALUES ('b1', '2024-01-02', 5), ('b1', '2024-01-01', 5);"
         "INSERT INTO reading_time_hourly VALUES ('b1', 3, 3), ('b1', 2, 3), ('b1', 1, 3);");
  }
  std::vector<std::string> genesis_events() {
    // The device id is compared inside the SQL and shows as 1 when it matches, which keeps the
    // generated id out of the expected text.
    return rows(
        "SELECT type, hlc_wall_ms, hlc_counter, hlc_device = (SELECT device_id FROM local_device), created_at, "
        "aggregate_type, aggregate_id, payload_json, schema_version, actor_id, origin FROM domain_events "
        "ORDER BY hlc_counter");
  }
};

TEST_F(Genesis, TheWorkedExampleGivesItsSixEventsOnce) {
  worked_example();
  EXPECT_EQ(record_reading_time_genesis(conn), 6u);
  // Builds one expected line in the column order of genesis_events(). The instant is used three
  // times, as clock value, as created_at and in the payload, so the three must agree. Doubled
  // braces are literal braces for fmt.
  auto cell = [](std::int64_t at, int counter, const char* day, int hour, int ms) {
    return fmt::format(
        R"(book.timeRecorded|{}|{}|1|{}|book|b1|{{"atEpochMs":{},"bookId":"b1","localDay":"{}","localHour":{},"ms":{}}}|1|local|system)",
        at, counter, events::format_epoch_ms_utc(at), at, day, hour, ms);
  };
  // The first cell takes the book's first instant, 1000, and the last cell its last, 9000. Those
  // between share the midpoint, (1000 + 9000) / 2 = 5000, and are told apart by the counter, which
  // runs on through the whole series.
  EXPECT_EQ(genesis_events(), (std::vector<std::string>{
                                  cell(1000, 1, "2024-01-01", 1, 2), cell(5000, 2, "2024-01-01", 2, 2),
                                  cell(5000, 3, "2024-01-01", 3, 1), cell(5000, 4, "2024-01-02", 1, 1),
                                  cell(5000, 5, "2024-01-02", 2, 1), cell(9000, 6, "2024-01-02", 3, 3)}));
  // The new events also have to be queued for sync, one pending entry per event.
  EXPECT_EQ(std::stoll(row("SELECT COUNT(*) FROM event_sync_state WHERE push_state = 'pending'")), 6);
  // The tables already held that time: they are unchanged.
  EXPECT_EQ(rows("SELECT * FROM reading_time_totals"), std::vector<std::string>{"b1|10|1000|9000"});
  EXPECT_NE(stamp(), "NULL");

  EXPECT_EQ(record_reading_time_genesis(conn), 0u);
  EXPECT_EQ(count("domain_events"), 6);

  // After an import the log explains every day: no further event.
  import_reading_time(conn, load_reading_time(conn, std::nullopt));
  // The import clears the stamp although it wrote back the same rows. The next run must therefore
  // find by comparison that nothing is left: the log now holds 5 ms for each of the two days.
  EXPECT_EQ(stamp(), "NULL");
  EXPECT_EQ(record_reading_time_genesis(conn), 0u);
  EXPECT_EQ(count("domain_events"), 6);
  EXPECT_NE(stamp(), "NULL");
}

TEST_F(Genesis, AnEventWhoseStampIsTakenIsNotCounted) {
  worked_example();
  EventRow taken;
  taken.id = "already-there";
  taken.type = "collection.created";
  // This is the clock value, counter and device that the first cell of the worked example would
  // get. Id and type differ, so the clash comes from the stamp alone.
  taken.hlc = {1000, 1, device()};
  taken.payload = {{"collectionId", "c1"}, {"name", "Shelf"}};
  events::append_events_tx(conn, std::vector<EventRow>{taken});
  // Five of the six cells are inserted. With the event placed beforehand the log again holds 6.
  EXPECT_EQ(record_reading_time_genesis(conn), 5u);
  EXPECT_EQ(count("domain_events"), 6);
}

TEST_F(Genesis, WhatTheLogExplainsIsNotRecordedAgain) {
  struct Case {
    const char* rule;
    const char* tables;
    std::vector<EventRow> log;
    std::uint64_t built;
    std::vector<std::string> payloads;
  };
  // Each payload line starts with the clock value and created_at. A book without totals has
  // atEpochMs 0, but its event is stamped 1 ms. In the partly explained case day one gives 5 - 5 =
  // 0, day two 4 - 1 = 3, and hour 7 gives 5 - 5 = 0, so the 3 ms fall to hour 0. Unexplained
  // hours alone, 50 against no day remainder, create nothing. Byte order puts "B" before "b".
  const Case cases[] = {
      {"no positive day: no event", "INSERT INTO reading_time_daily VALUES ('b1', '2024-01-01', 0);", {}, 0, {}},
      {"a book without a totals row starts at 0",
       "INSERT INTO reading_time_daily VALUES ('b1', '2024-01-01', 5);",
       {},
       1,
       {R"(1|1970-01-01T00:00:00.001Z|{"atEpochMs":0,"bookId":"b1","localDay":"2024-01-01","localHour":0,"ms":5})"}},
      {"a day the log explains in full gives nothing; the rest lands on hour 0 when the hours are explained",
       "INSERT INTO reading_time_totals VALUES ('b1', 9, 100, NULL);"
       "INSERT INTO reading_time_daily VALUES ('b1', '2024-01-01', 5), ('b1', '2024-01-02', 4);"
       "INSERT INTO reading_time_hourly VALUES ('b1', 7, 5);",
       {event("book.timeRecorded", {{"bookId", "b1"}, {"ms", 5}, {"localDay", "2024-01-01"}, {"localHour", 7}}, 50),
        event("book.sessionRecorded", {{"bookId", "b1"}, {"ms", 1}, {"localDay", "2024-01-02"}}, 60)},
       1,
       {R"(100|1970-01-01T00:00:00.100Z|{"atEpochMs":100,"bookId":"b1","localDay":"2024-01-02","localHour":0,"ms":3})"}},
      {"a book with hours but no day remainder gets nothing",
       "INSERT INTO reading_time_daily VALUES ('b1', '2024-01-01', 5);"
       "INSERT INTO reading_time_hourly VALUES ('b1', 7, 50);",
       {event("book.timeRecorded", {{"bookId", "b1"}, {"ms", 5}, {"localDay", "2024-01-01"}}, 50)},
       0,
       {}},
      {"two cells get the first and the last instant; books in byte order",
       "INSERT INTO reading_time_totals VALUES ('b', 4, 1000, 9000), ('B', 1, 7, 8);"
       "INSERT INTO reading_time_daily VALUES ('b', '2024-01-01', 2), ('b', '2024-01-02', 2), ('B', '2024-01-01', 1);",
       {},
       3,
       {R"(7|1970-01-01T00:00:00.007Z|{"atEpochMs":7,"bookId":"B","localDay":"2024-01-01","localHour":0,"ms":1})",
        R"(1000|1970-01-01T00:00:01.000Z|{"atEpochMs":1000,"bookId":"b","localDay":"2024-01-01","localHour":0,"ms":2})",
        R"(9000|1970-01-01T00:00:09.000Z|{"atEpochMs":9000,"bookId":"b","localDay":"2024-01-02","localHour":0,"ms":2})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The stamp is reset as well, so that the check at the end of the loop proves this case's own
    // run set it.
    exec("DELETE FROM domain_events; DELETE FROM reading_time_totals; DELETE FROM reading_time_daily;"
         "DELETE FROM reading_time_hourly; UPDATE local_device SET reading_time_genesis_at = NULL;");
    exec(c.tables);
    events::append_events_tx(conn, c.log);
    // Read after the log is filled, so the later comparison covers just the genesis run.
    const std::vector<std::string> before = rows("SELECT * FROM reading_time_daily ORDER BY book_id, local_day");
    EXPECT_EQ(record_reading_time_genesis(conn), c.built);
    // The origin filter leaves out the events the case placed in the log itself.
    EXPECT_EQ(rows("SELECT hlc_wall_ms, created_at, payload_json FROM domain_events WHERE origin = 'system' "
                   "ORDER BY hlc_counter"),
              c.payloads);
    EXPECT_EQ(rows("SELECT * FROM reading_time_daily ORDER BY book_id, local_day"), before);
    // The stamp is set even when no event was needed.
    EXPECT_NE(stamp(), "NULL");
  }
}

TEST_F(Genesis, AFailingReplayChangesNothing) {
  worked_example();
  // The event lacks its bookId, so replaying the log to find what it explains fails before
  // anything can be recorded.
  events::append_events_tx(conn, std::vector<EventRow>{event("book.timeRecorded", {{"ms", 5}}, 50)});
  EXPECT_EQ(error_of([&] { record_reading_time_genesis(conn); }),
            CommandError("internal", "event book.timeRecorded: missing required field `bookId`"));
  EXPECT_EQ(count("domain_events"), 1);
  EXPECT_EQ(stamp(), "NULL");
  EXPECT_EQ(rows("SELECT * FROM reading_time_totals"), std::vector<std::string>{"b1|10|1000|9000"});
  // The error must also end the transaction, or the connection would be left inside it.
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(Genesis, ImportReplacesTheTablesOrNothing) {
  worked_example();
  // A recognisable value makes it visible whether an import clears the stamp or leaves it alone.
  exec("UPDATE local_device SET reading_time_genesis_at = 'done'");
  ReadingTimeWire wire;
  // Values are stored as given, but an amount below 0 comes in as nothing read.
  wire.totals = {{"b2", 4, std::nullopt, 9}, {"b3", -4, 1, 2}};
  wire.daily = {{"b2", "2024-05-05", 4}, {"b3", "2024-05-05", -4}};
  // Hour 30 is kept, so the import does no range check on hours, while -1 ms becomes 0.
  wire.hourly = {{"b2", 30, -1}};
  import_reading_time(conn, wire);
  EXPECT_EQ(json::encode_json_text(load_reading_time(conn, std::nullopt)),
            R"({"totals":[{"bookId":"b2","totalMs":4,"firstStartedAt":null,"lastReadAt":9},)"
            R"({"bookId":"b3","totalMs":0,"firstStartedAt":1,"lastReadAt":2}],)"
            R"("daily":[{"bookId":"b2","localDay":"2024-05-05","ms":4},{"bookId":"b3","localDay":"2024-05-05","ms":0}],)"
            R"("hourly":[{"bookId":"b2","localHour":30,"ms":0}]})");
  EXPECT_EQ(stamp(), "NULL");

  exec("UPDATE local_device SET reading_time_genesis_at = 'done'");
  // The second row for b2 on the same day breaks the table's unique key part way through the
  // import.
  wire.daily.push_back({"b2", "2024-05-05", 1});
  const CommandError e = error_of([&] { import_reading_time(conn, wire); });
  EXPECT_EQ(e.code, "db/error");
  EXPECT_NE(e.message.find("UNIQUE"), std::string::npos) << e.message;
  // These are the rows of the first import. The failed one had to remove them before inserting, so
  // seeing them again shows that the whole replacement was rolled back, and the stamp with it.
  EXPECT_EQ(rows("SELECT * FROM reading_time_daily ORDER BY book_id"),
            (std::vector<std::string>{"b2|2024-05-05|4", "b3|2024-05-05|0"}));
  EXPECT_EQ(stamp(), "done");

  // An empty import is valid and clears the three tables.
  import_reading_time(conn, {});
  EXPECT_EQ(json::encode_json_text(load_reading_time(conn, std::nullopt)), R"({"totals":[],"daily":[],"hourly":[]})");
}

}  // namespace
}  // namespace qm::reading
