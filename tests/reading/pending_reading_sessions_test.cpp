/*
 * Exercises the table of pending reading sessions on a test database, with one row for a book, day
 * and hour. Time reports and position reports build a row up in either order. A flush appends
 * session events to the log and takes their time and progress out of the matching row, which is
 * deleted once nothing newer is left in it. Later tests follow a flushed event into the reading
 * totals and check that a refused call leaves log, totals and rows as they were.
 */
#include "reading/pending_reading_sessions.h"

#include "events/projection_rebuild.h"
#include "json/encode.h"
#include "reading/reading_time_snapshot.h"
#include "support/projector_test_support.h"

namespace qm::reading {
namespace {

using events::EventRow;
using Json = nlohmann::json;
using qm::testing_support::error_of;

// The rows() helper joins columns with bars, so this column order is the order in the expected
// texts: book, day, hour, ms, started_at, last_at, progress, position_at. Sorting by the bucket
// key keeps the result independent of insertion order.
constexpr const char* kBuckets =
    "SELECT book_id, local_day, local_hour, ms, started_at, last_at, progress_json, position_at "
    "FROM reading_sessions_pending ORDER BY book_id, local_day, local_hour";

// The helpers pin book and day and default the hour to 9, so repeated calls hit the same bucket
// unless a test passes another hour.
class PendingSessions : public events::testing_support::ProjectorTest {
 protected:
  // Mind the order of the arguments: here the hour comes last so that it can default, while
  // reading_session_accrue takes it before delta and at.
  PendingReadingSession accrue(std::int64_t delta, std::int64_t at, std::int64_t hour = 9) {
    return reading_session_accrue(conn, "b1", "2024-03-01", hour, delta, at);
  }
  PendingReadingSession position(Json progress, std::int64_t at, std::int64_t hour = 9) {
    return reading_session_position(conn, "b1", "2024-03-01", hour, at, progress);
  }
  // A "book.sessionRecorded" event of bucket (b1, 2024-03-01, 9) with the given payload members.
  EventRow session_event(Json members, std::int64_t wall_ms = 5000) {
    Json p = {{"bookId", "b1"}, {"localDay", "2024-03-01"}, {"localHour", 9}};
    // update overwrites members that are already there, so a test can replace a key member as well
    // as add ms, endedAt or progress.
    p.update(members);
    return event("book.sessionRecorded", p, wall_ms);
  }
  events::CommitReport flush(std::vector<EventRow> events) { return reading_session_flush_tx(conn, events); }
};

TEST_F(PendingSessions, AccrueAddsTimeAndMovesLastAtForward) {
  EXPECT_EQ(error_of([&] { accrue(0, 1000); }), CommandError("internal", "reading_session_accrue: delta must be positive"));
  EXPECT_EQ(error_of([&] { accrue(-5, 1000); }), CommandError("internal", "reading_session_accrue: delta must be positive"));
  // A refused delta must not leave an empty bucket behind.
  EXPECT_EQ(count("reading_sessions_pending"), 0);

  // The first report creates the row with both instants set to its own time. The start is not
  // computed back from the delta: 300 ms reported at 2000 give startedAt 2000, not 1700.
  EXPECT_EQ(qm::json::encode_json_text(accrue(300, 2000)),
            R"({"bookId":"b1","localDay":"2024-03-01","localHour":9,"ms":300,"startedAt":2000,"lastAt":2000,)"
            R"("progress":null,"positionAt":null})");
  const PendingReadingSession later = accrue(200, 1500);  // an earlier report keeps last_at
  EXPECT_EQ(later.ms, 500);
  // started_at belongs to the report that made the row, so the report at 1500 does not move it
  // back either.
  EXPECT_EQ(later.started_at, 2000);
  EXPECT_EQ(later.last_at, 2000);
  // The sum must stay in 64-bit integers. At 2^62 neighbouring doubles are 1024 apart, so a detour
  // through floating point would lose the 500.
  EXPECT_EQ(accrue(std::int64_t{1} << 62, 3000).ms, (std::int64_t{1} << 62) + 500);  // stored as given
}

// A position report alone makes a row with ms 0 that starts at the instant of observation. Time
// added later raises ms and last_at but leaves the progress and its position_at alone, because no
// new position was observed.
TEST_F(PendingSessions, AccrueOnABucketAPositionMade) {
  position({{"progressPercent", 10}}, 1000);
  const PendingReadingSession s = accrue(250, 4000);
  EXPECT_EQ(s.ms, 250);
  EXPECT_EQ(s.started_at, 1000);
  EXPECT_EQ(s.last_at, 4000);
  EXPECT_EQ(s.progress, Json({{"progressPercent", 10}}));
  EXPECT_EQ(s.position_at, 1000);
}

// Place is compared first and time second. A position further on wins even when it was observed
// earlier, one behind never replaces the stored one, and at the same place the newer observation
// wins, with a tie going to the new report. Independently of that, last_at becomes the larger of
// the stored value and the reported instant.
TEST_F(PendingSessions, PositionKeepsTheFurthestAndTheLatestAmongEquals) {
  struct Case {
    const char* rule;
    Json progress;
    std::int64_t at;
    const char* bucket;  // the row after the report, from a bucket at 40% observed at 5000, last_at 6000
  };
  const Case cases[] = {
      {"a position further on is taken", {{"progressPercent", 50}}, 4000,
       R"(b1|2024-03-01|9|0|5000|6000|{"progressPercent":50}|4000)"},
      {"a position behind only moves last_at", {{"progressPercent", 10}}, 9000,
       R"(b1|2024-03-01|9|0|5000|9000|{"progressPercent":40}|5000)"},
      {"the same place observed earlier changes nothing", {{"progressPercent", 40}, {"x", 1}}, 4999,
       R"(b1|2024-03-01|9|0|5000|6000|{"progressPercent":40}|5000)"},
      {"the same place observed at the same instant is taken", {{"progressPercent", 40}, {"x", 1}}, 5000,
       R"(b1|2024-03-01|9|0|5000|6000|{"progressPercent":40,"x":1}|5000)"},
      {"the same place observed later is taken", {{"x", 2}, {"progressPercent", 40}}, 7000,
       R"(b1|2024-03-01|9|0|5000|7000|{"progressPercent":40,"x":2}|7000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    exec("DELETE FROM reading_sessions_pending");
    position({{"progressPercent", 40}}, 5000);
    // Sets last_at apart from position_at, which are both 5000 after the first report. Without
    // this the cases could not tell which of the two a report is measured against: a report at
    // 5000 is taken as position and yet leaves last_at at 6000.
    exec("UPDATE reading_sessions_pending SET last_at = 6000");
    position(c.progress, c.at);
    EXPECT_EQ(rows(kBuckets), std::vector<std::string>{c.bucket});
  }

  // A stored position without its instant is replaced only by one further on.
  exec("UPDATE reading_sessions_pending SET progress_json = '{\"progressPercent\":40}', position_at = NULL");
  // Even the instant 9999 cannot win at the same place, as there is no stored instant to hold it
  // against, so position_at stays null.
  EXPECT_EQ(position({{"progressPercent", 40}}, 9999).position_at, std::nullopt);
  // Being one percent further is enough, although the instant 10 lies long before the 9999 just
  // reported.
  EXPECT_EQ(position({{"progressPercent", 41}}, 10).position_at, 10);

  // Null is refused like the other non-objects, so a report cannot be used to clear a stored
  // position.
  for (const Json& bad : {Json::array({1}), Json("50%"), Json(nullptr), Json(3)}) {
    EXPECT_EQ(error_of([&] { position(bad, 1); }),
              CommandError("internal", "reading_session_position: progress must be an object"))
        << bad.dump();
  }
}

TEST_F(PendingSessions, PositionStoresCanonicalText) {
  // Members come out in key order at each depth of this value, while array elements keep their
  // places: z.a still begins with 2. The returned session shows the same value, and the row made
  // by this position starts and ends at 7 with no time.
  const PendingReadingSession s = position(Json::parse(R"({"z":{"b":1,"a":[2,{"d":0,"c":1}]},"a":1.5})"), 7);
  EXPECT_EQ(row("SELECT progress_json FROM reading_sessions_pending"), R"({"a":1.5,"z":{"a":[2,{"c":1,"d":0}],"b":1}})");
  EXPECT_EQ(qm::json::encode_json_text(s),
            R"({"bookId":"b1","localDay":"2024-03-01","localHour":9,"ms":0,"startedAt":7,"lastAt":7,)"
            R"("progress":{"a":1.5,"z":{"a":[2,{"c":1,"d":0}],"b":1}},"positionAt":7})");
}

// The list is ordered by started_at, not by key: the hours 2, 3 and 1 started at 1000, 2000 and
// 3000.
TEST_F(PendingSessions, ListByStartWithUnreadableProgressAsNull) {
  EXPECT_TRUE(read_pending_reading_sessions(conn).empty());
  EXPECT_EQ(qm::json::encode_json_text(read_pending_reading_sessions(conn)), "[]");
  accrue(10, 3000, 1);
  accrue(10, 1000, 2);
  position({{"progressPercent", 5}}, 2000, 3);
  // A progress text that cannot be parsed must not hide the row, since its time still counts. The
  // session is listed with null as progress.
  exec("UPDATE reading_sessions_pending SET progress_json = '{' WHERE local_hour = 1");
  const auto list = read_pending_reading_sessions(conn);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].local_hour, 2);
  EXPECT_EQ(list[1].local_hour, 3);
  EXPECT_EQ(list[2].local_hour, 1);
  EXPECT_TRUE(list[2].progress.is_null());

  // Unlike the progress, an amount that is not a number has no harmless substitute, so the whole
  // read fails.
  exec("UPDATE reading_sessions_pending SET ms = 'x' WHERE local_hour = 1");
  EXPECT_EQ(error_of([&] { read_pending_reading_sessions(conn); }).code, "db/error");
}

// The event's ms is subtracted from the row's, never going below 0: 800 - 500 leaves 300, 500 -
// 900 leaves 0. The row stays if time is left, if last_at lies after endedAt, or if the stored
// progress is further on or observed later than the flushed one. Otherwise it is deleted. Staying
// with ms 0 is right in the last two situations, because the row still holds a report the event
// did not carry.
TEST_F(PendingSessions, FlushTakesTheEventsTimeOutOfItsBucket) {
  struct Case {
    const char* rule;
    std::vector<const char*> given;  // statements run on an empty table
    Json payload;
    events::CommitReport report;
    std::vector<std::string> bucket;
  };
  const std::string stored = R"({"progressPercent":40})";
  // The inserted values are in table order, the same order kBuckets selects. In the last two cases
  // the event brings neither time nor a progress object, so it is not even logged: the text "far"
  // is no progress, and 500.0 is a floating-point number where an integer is required.
  const Case cases[] = {
      {"the whole bucket flushed is deleted",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,NULL,NULL)"},
       {{"ms", 500}, {"endedAt", 4000}}, {1, 1}, {}},
      {"more time than the bucket holds leaves nothing and deletes it",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,NULL,NULL)"},
       {{"ms", 900}, {"endedAt", 4000}}, {1, 1}, {}},
      {"time reported after the event keeps the bucket with the rest",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,800,1000,6000,NULL,NULL)"},
       {{"ms", 500}, {"endedAt", 4000}}, {1, 1}, {"b1|2024-03-01|9|300|1000|6000|NULL|NULL"}},
      {"a later report without time still keeps the bucket",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,6000,NULL,NULL)"},
       {{"ms", 500}, {"endedAt", 4000}}, {1, 1}, {"b1|2024-03-01|9|0|1000|6000|NULL|NULL"}},
      {"a flushed progress behind the stored one keeps the bucket",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,'{\"progressPercent\":40}',3000)"},
       {{"ms", 500}, {"endedAt", 4000}, {"progress", {{"progressPercent", 30}, {"observedAt", 3000}}}}, {1, 1},
       {"b1|2024-03-01|9|0|1000|4000|" + stored + "|3000"}},
      {"the stored progress flushed deletes the bucket",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,'{\"progressPercent\":40}',3000)"},
       {{"ms", 500}, {"endedAt", 4000}, {"progress", {{"progressPercent", 40}, {"observedAt", 3000}}}}, {1, 1}, {}},
      {"a position observed after the event keeps the bucket",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,'{\"progressPercent\":40}',3500)"},
       {{"ms", 500}, {"endedAt", 4000}, {"progress", {{"progressPercent", 40}, {"observedAt", 3000}}}}, {1, 1},
       {"b1|2024-03-01|9|0|1000|4000|" + stored + "|3500"}},
      {"the observation time defaults to endedAt",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,'{\"progressPercent\":40}',4000)"},
       {{"ms", 500}, {"endedAt", 4000}, {"progress", {{"progressPercent", 40}}}}, {1, 1}, {}},
      {"an event without progress keeps a bucket that holds one",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,'{\"progressPercent\":40}',3000)"},
       {{"ms", 500}, {"endedAt", 4000}}, {1, 1}, {"b1|2024-03-01|9|0|1000|4000|" + stored + "|3000"}},
      {"a stored progress that is not JSON counts as none",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,'{',3000)"},
       {{"ms", 500}, {"endedAt", 4000}}, {1, 1}, {}},
      {"a bucket that does not exist is no error", {}, {{"ms", 500}, {"endedAt", 4000}}, {1, 1}, {}},
      {"no time and no progress: nothing is written",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,NULL,NULL)"},
       {{"ms", 0}, {"endedAt", 4000}, {"progress", "far"}}, {0, 0}, {"b1|2024-03-01|9|500|1000|4000|NULL|NULL"}},
      {"a fractional ms counts as 0",
       {"INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,1000,4000,NULL,NULL)"},
       {{"ms", 500.0}, {"endedAt", 4000}}, {0, 0}, {"b1|2024-03-01|9|500|1000|4000|NULL|NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The log is emptied too, so that the count at the end of the pass covers this case's event
    // alone.
    exec("DELETE FROM reading_sessions_pending; DELETE FROM domain_events; DELETE FROM reading_time_totals;");
    for (const char* s : c.given) exec(s);
    EXPECT_EQ(flush({session_event(c.payload)}), c.report);
    EXPECT_EQ(rows(kBuckets), c.bucket);
    // Ties the reported number to the rows really stored, and so proves for the {0, 0} cases that
    // the log was left alone.
    EXPECT_EQ(count("domain_events"), static_cast<std::int64_t>(c.report.appended));
  }
}

TEST_F(PendingSessions, FlushIsProjectedAndQueuedOnce) {
  import_book("b1");
  accrue(500, 4000);
  const EventRow e = session_event({{"ms", 500}, {"startedAt", 1000}, {"endedAt", 4000}});
  EXPECT_EQ(flush({e}), (events::CommitReport{1, 1}));
  // The span comes from the event, not from the bucket: the bucket was made by one report at 4000,
  // yet the total starts at 1000.
  EXPECT_EQ(rows("SELECT * FROM reading_time_totals"), std::vector<std::string>{"b1|500|1000|4000"});
  EXPECT_EQ(rows("SELECT event_id, push_state FROM event_sync_state"), std::vector<std::string>{e.id + "|pending"});

  // The same event again, and another id with the same stamp: nothing new, the new bucket untouched.
  accrue(700, 9000);
  // The copy keeps the stamp and changes the id. Either match alone, by id or by stamp, must be
  // enough to treat an event as already stored.
  EventRow same_stamp = e;
  same_stamp.id = "other";
  EXPECT_EQ(flush({e, same_stamp}), (events::CommitReport{0, 0}));
  // The first flush deleted the old row, so this one was made by the report at 9000. Had a
  // repeated event been subtracted again, 700 - 500 = 200 would be left here.
  EXPECT_EQ(rows(kBuckets), std::vector<std::string>{"b1|2024-03-01|9|700|9000|9000|NULL|NULL"});
  EXPECT_EQ(rows("SELECT * FROM reading_time_totals"), std::vector<std::string>{"b1|500|1000|4000"});
}

TEST_F(PendingSessions, ASessionMeasuredAcrossAClockSetBackCountsAsNothingRead) {
  import_book("b1");
  accrue(600000, 1000000);
  ASSERT_EQ(flush({session_event({{"ms", 600000}, {"startedAt", 400000}, {"endedAt", 1000000}})}),
            (events::CommitReport{1, 1}));
  // Read on after the clock went back an hour: the page measures -3300000 ms, ending before it started.
  accrue(100000, 5000000);
  // The ms agrees with the two instants: 1300000 - 4600000 = -3300000. The progress is there to
  // show that the position of such an event still reaches the book.
  const EventRow jumped = session_event({{"ms", -3300000}, {"startedAt", 4600000}, {"endedAt", 1300000},
                                         {"progress", {{"progressPercent", 30}}}},
                                        6000);
  EXPECT_EQ(flush({jumped}), (events::CommitReport{1, 1}));

  // The event travels as it was measured; the bucket keeps the time read since, and no more.
  EXPECT_EQ(row("SELECT json_extract(payload_json, '$.ms') FROM domain_events WHERE id = '" + jumped.id + "'"),
            "-3300000");
  // Subtracting the negative amount as it stands would credit time: 100000 + 3300000 = 3400000. It
  // has to count as 0 here.
  EXPECT_EQ(rows(kBuckets), std::vector<std::string>{"b1|2024-03-01|9|100000|5000000|5000000|NULL|NULL"});
  EXPECT_EQ(row("SELECT progress_percent FROM books"), "30");
  // The rebuild at the end of the first pass prepares the second, so the same expectations are
  // applied to the tables as the flush updated them and as a replay of the log makes them.
  for (const char* when : {"after the flush", "after a rebuild"}) {
    SCOPED_TRACE(when);
    // The amount is untouched, while the span still widens: its end becomes 4600000, the larger of
    // the event's two instants, although that one is the start.
    EXPECT_EQ(rows("SELECT * FROM reading_time_totals"), std::vector<std::string>{"b1|600000|400000|4600000"});
    // UNION ALL is needed because the daily and the hourly row are equal, and UNION would merge
    // them into one.
    EXPECT_EQ(rows("SELECT ms FROM reading_time_daily UNION ALL SELECT ms FROM reading_time_hourly"),
              (std::vector<std::string>{"600000", "600000"}));
    const ReadingTimeSnapshot stats = query_reading_time(conn, {});
    EXPECT_EQ(stats.settled_ms, 600000);
    // The total adds what is still pending to what is settled: 600000 + 100000.
    EXPECT_EQ(stats.total_ms, 700000);
    events::rebuild_projections_tx(conn);
  }
}

TEST_F(PendingSessions, FlushRefusalsRollTheWholeCallBack) {
  accrue(500, 4000);
  // Flushed alone, this event would empty the bucket. It goes ahead of the bad one in the same
  // call, so a bucket still at 500 ms shows that nothing of the call survived.
  const EventRow good = session_event({{"ms", 500}, {"endedAt", 4000}});
  struct Case {
    EventRow bad;
    const char* message;
  };
  EventRow other = event("book.progressed", {{"bookId", "b1"}});
  // This payload also lacks day and hour, yet the message names the type, so the type is checked
  // before the payload.
  other.type = "x";
  // A member of the wrong type counts as missing: a number as day, a fraction as hour. The hour
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and must be refused
  // rather than wrap to a negative hour.
  const Case cases[] = {
      {other, "reading_session_flush: refusing to flush a `x` event"},
      {event("book.sessionRecorded", {{"localDay", "d"}, {"localHour", 1}}), "reading_session_flush: payload lacks bookId"},
      {event("book.sessionRecorded", {{"bookId", "b1"}, {"localDay", 5}, {"localHour", 1}}),
       "reading_session_flush: payload lacks localDay"},
      {event("book.sessionRecorded", {{"bookId", "b1"}, {"localDay", "d"}, {"localHour", 1.5}}),
       "reading_session_flush: payload lacks localHour"},
      {event("book.sessionRecorded", {{"bookId", "b1"}, {"localDay", "d"}, {"localHour", 9223372036854775808ull}}),
       "reading_session_flush: payload lacks localHour"},
      {event("book.sessionRecorded", Json::array()), "reading_session_flush: payload lacks bookId"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { flush({good, c.bad}); }), CommandError("internal", c.message));
    EXPECT_EQ(count("domain_events"), 0);
    EXPECT_EQ(count("reading_time_totals"), 0);
    EXPECT_EQ(rows(kBuckets), std::vector<std::string>{"b1|2024-03-01|9|500|4000|4000|NULL|NULL"});
  }
}

}  // namespace
}  // namespace qm::reading
