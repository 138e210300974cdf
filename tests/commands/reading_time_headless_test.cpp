// The reading-time commands through `quiremark --headless` over a real database: pending sessions and
// their flush, the snapshot's checks and bounds, genesis and import, and the close before a backup. Where a
// case needs a row the commands never write (a damaged progress text, an amount at the edge of the exact
// range), the test writes it into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/headless_peer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::ok_reply;

// Drives the reading-time commands of a headless host and checks their JSON replies. Accrued time
// and positions collect in pending buckets, one per book, day and hour. A flush or a backup
// closure turns buckets into logged events, and the load, scope and snapshot calls read the
// resulting totals. Import writes totals directly, and genesis then derives events from them. The
// helpers fill in arguments for book b1 on 2024-03-01, so a case names only what differs.
struct ReadingTimeHeadless : shell::testing::HeadlessPeerTest {
  std::string device() { return host.call("local_device_get")["ok"]["deviceId"]; }
  // Given keys replace the defaults one by one at the top level. An argument of {} arrives as JSON
  // null, which update would reject with an exception, hence the is_object test.
  Json accrue(Json args) {
    Json a = {{"bookId", "b1"}, {"localDay", "2024-03-01"}, {"localHour", 9}, {"deltaMs", 500}, {"atEpochMs", 4000}};
    if (args.is_object()) a.update(args);
    return host.call("reading_session_accrue", a);
  }
  // The merge is shallow: a caller's progress object replaces the default one whole, it is not
  // combined with it.
  Json position(Json args) {
    Json a = {{"bookId", "b1"}, {"localDay", "2024-03-01"}, {"localHour", 9}, {"atEpochMs", 4000},
              {"progress", {{"progressPercent", 40}}}};
    if (args.is_object()) a.update(args);
    return host.call("reading_session_position", a);
  }
  // The event is in object form, but its clock is the three-place array of wall time, counter and
  // device.
  Json session_event(std::string id, std::int64_t wall, Json payload, std::string type = "book.sessionRecorded") {
    return {{"id", id}, {"type", type}, {"hlc", {wall, 0, "web"}}, {"payload", payload}};
  }
  // Builds the ten-place array form of an event. The payload names only the bucket, and the
  // command itself fills in the time and the start and end instants. Without an id, book b1 and
  // hour 1 give "close-b1-1"; a second closure of the same bucket needs an explicit id to differ.
  Json closure(const std::string& dev, std::string book, int hour, std::int64_t wall, std::string id = "") {
    return Json::array({id.empty() ? "close-" + book + "-" + std::to_string(hour) : id, "book.sessionRecorded",
                        Json::array({wall, 0, dev}), nullptr, "book", book, nullptr, "system", nullptr,
                        {{"bookId", book}, {"localDay", "2024-03-01"}, {"localHour", hour}}});
  }
  Json snapshot(Json query) { return host.call("reading_time_snapshot", {{"query", query}}); }
};

TEST_F(ReadingTimeHeadless, PendingSessionsAndTheirFlush) {
  // A zero delta is refused before anything is stored, which the empty pending list then confirms.
  EXPECT_EQ(accrue({{"deltaMs", 0}}), error_reply("internal", "reading_session_accrue: delta must be positive"));
  EXPECT_EQ(host.call("reading_sessions_pending"), ok_reply(Json::array()));
  EXPECT_EQ(position({{"progress", Json::array({1})}}),
            error_reply("internal", "reading_session_position: progress must be an object"));
  // A value of the wrong type fails while arguments are read, so the error is a plain string and
  // not a code with a message.
  EXPECT_EQ(host.call("reading_session_accrue", {{"bookId", "b1"}, {"localDay", "d"}, {"localHour", 1.5}}),
            (Json{{"error", "invalid args `localHour` for command `reading_session_accrue`: invalid type: floating point "
                           "`1.5`, expected i64"}}));

  // A position alone opens a bucket with 0 ms, and its instant becomes start, last and position
  // time alike.
  const Json at_4000 = {{"bookId", "b1"}, {"localDay", "2024-03-01"}, {"localHour", 9}, {"ms", 0}, {"startedAt", 4000},
                        {"lastAt", 4000}, {"progress", {{"progressPercent", 40}}}, {"positionAt", 4000}};
  EXPECT_EQ(position({}), ok_reply(at_4000));
  // The same place reported with an earlier instant changes nothing.
  EXPECT_EQ(position({{"atEpochMs", 3999}, {"progress", {{"progressPercent", 40}, {"x", 1}}}}), ok_reply(at_4000));
  Json accrued = at_4000;
  accrued["ms"] = 500;
  accrued["lastAt"] = 4500;
  // Accruing into the bucket the position opened adds 500 ms and moves lastAt to 4500. The
  // progress, positionAt and startedAt stay as they were.
  EXPECT_EQ(accrue({{"atEpochMs", 4500}}), ok_reply(accrued));
  EXPECT_EQ(host.call("reading_sessions_pending"), ok_reply(Json::array({accrued})));

  // A flush of half the time keeps the bucket with the rest; the same event again changes nothing.
  const Json e1 = session_event("s1", 4200, {{"bookId", "b1"}, {"localDay", "2024-03-01"}, {"localHour", 9},
                                             {"ms", 200}, {"startedAt", 4000}, {"endedAt", 4200}});
  // The event takes its 200 ms out of the bucket's 500, leaving 300. The bucket's startedAt and
  // lastAt do not move.
  EXPECT_EQ(host.call("reading_session_flush", {{"events", {e1}}}), ok_reply({{"appended", 1}, {"applied", 1}}));
  accrued["ms"] = 300;
  EXPECT_EQ(host.call("reading_sessions_pending"), ok_reply(Json::array({accrued})));
  // The log already holds s1, so nothing is appended and, just as important, no second 200 ms is
  // subtracted.
  EXPECT_EQ(host.call("reading_session_flush", {{"events", {e1}}}), ok_reply({{"appended", 0}, {"applied", 0}}));
  EXPECT_EQ(host.call("reading_sessions_pending"), ok_reply(Json::array({accrued})));

  // An event of another type fails the whole list.
  const Json e2 = session_event("s2", 4600, {{"bookId", "b1"}, {"localDay", "2024-03-01"}, {"localHour", 9},
                                             {"ms", 300}, {"endedAt", 4600}, {"progress", {{"progressPercent", 40}}}});
  // The valid e2 stands first in the list, yet it must not be applied either: the bucket keeps its
  // 300 ms and the settled total stays at 200.
  EXPECT_EQ(host.call("reading_session_flush", {{"events", {e2, session_event("s3", 4700, Json::object(), "x")}}}),
            error_reply("internal", "reading_session_flush: refusing to flush a `x` event"));
  EXPECT_EQ(host.call("reading_sessions_pending"), ok_reply(Json::array({accrued})));
  EXPECT_EQ(host.call("reading_time_load")["ok"]["totals"],
            Json::array({{{"bookId", "b1"}, {"totalMs", 200}, {"firstStartedAt", 4000}, {"lastReadAt", 4200}}}));

  // The refused call left no trace of s2, so the same event is accepted now. It covers the
  // remaining 300 ms, and its end at 4600 lies past the bucket's lastAt of 4500, so the bucket
  // disappears.
  EXPECT_EQ(host.call("reading_session_flush", {{"events", {e2}}}), ok_reply({{"appended", 1}, {"applied", 1}}));
  EXPECT_EQ(host.call("reading_sessions_pending"), ok_reply(Json::array()));
  // A null book asks for the whole history, where the two flushes add up to 200 + 300 = 500. A
  // blank id is an invalid query, while b1 is well formed but was never added as a book, so it is
  // unknown even though it has time.
  EXPECT_EQ(host.call("reading_time_scope", {{"bookId", nullptr}})["ok"]["totals"][0]["totalMs"], 500);
  EXPECT_EQ(host.call("reading_time_scope", {{"bookId", " "}}),
            error_reply("reading/invalid-time-query", "Invalid reading history book"));
  EXPECT_EQ(host.call("reading_time_scope", {{"bookId", "b1"}}),
            error_reply("library/book-not-found", "Unknown reading history book"));
}

TEST_F(ReadingTimeHeadless, SnapshotChecksAndBounds) {
  EXPECT_EQ(snapshot(Json::object())["ok"]["pendingBucketCount"], 0);
  // The day is checked against the calendar: 29 February exists in 2024 but not in 2023.
  EXPECT_EQ(snapshot({{"localDay", "2024-02-29"}})["ok"]["localDay"], "2024-02-29");
  const Json invalid = error_reply("reading/invalid-time-query", "Invalid reading time scope or cursor");
  EXPECT_EQ(snapshot({{"localDay", "2023-02-29"}}), invalid);
  // The two limits tested lie just outside what is allowed, 0 below and 101 above.
  EXPECT_EQ(snapshot({{"limit", 0}}), invalid);
  EXPECT_EQ(snapshot({{"limit", 101}}), invalid);
  // Unknown query fields are refused and not ignored, so a misspelt key can't silently widen a
  // query.
  EXPECT_EQ(snapshot({{"offset", 1}}),
            (Json{{"error", "invalid args `query` for command `reading_time_snapshot`: unknown field `offset`, expected "
                            "one of `bookId`, `localDay`, `after`, `limit`"}}));

  // 9007199254740991 is 2^53 - 1, the largest integer up to which a double holds every whole
  // number exactly.
  EXPECT_EQ(host.call("reading_time_import",
                      {{"wire", {{"totals", Json::array({Json::array({"b1", 9007199254740991})})}, {"daily", Json::array()},
                                {"hourly", Json::array()}}}}),
            ok_reply(nullptr));
  const Json at_limit = snapshot(Json::object());
  EXPECT_EQ(at_limit["ok"]["totalMs"], 9007199254740991);
  EXPECT_EQ(at_limit["ok"]["settledMs"], 9007199254740991);
  // The snapshot's total is settled time plus pending time, so one pending millisecond takes it to
  // 2^53. The whole snapshot then fails instead of returning a rounded number.
  accrue({{"deltaMs", 1}});
  EXPECT_EQ(snapshot(Json::object()),
            error_reply("reading/stats-invalid", "Reading duration is outside the exact JSON integer range"));

  // Stale projections are reported before the unknown book.
  EXPECT_EQ(snapshot({{"bookId", "nope"}}), error_reply("library/book-not-found", "Unknown reading time book"));
  // Staging without a finalize is enough to make the projections stale. The query that just
  // answered "unknown book" now reports the recovery instead.
  host.call("stage_remote_events", {{"events", {{{"id", "r1"}, {"type", "t.x"}, {"hlc", {1, 0, "r"}}, {"payload", Json::object()}}}}});
  EXPECT_EQ(snapshot({{"bookId", "nope"}}), error_reply("reading/stats-stale", "Wait for reading projection recovery"));
  EXPECT_EQ(host.call("reading_time_scope", {{"bookId", "nope"}}),
            error_reply("reading/stats-stale", "Reading history is recovering"));
}

// The daily amounts add up to the total of 10, but the hourly ones only to 9. Genesis has to
// spread the total over day and hour cells so that each day keeps its 5 ms; the missing
// millisecond ends up in hour 3, which gets 1 + 3 = 4.
TEST_F(ReadingTimeHeadless, GenesisOnTheWorkedExample) {
  const Json wire = {
      {"totals", Json::array({{{"bookId", "b1"}, {"totalMs", 10}, {"firstStartedAt", 1000}, {"lastReadAt", 9000}}})},
      {"daily", Json::array({Json::array({"b1", "2024-01-01", 5}), Json::array({"b1", "2024-01-02", 5})})},
      {"hourly", Json::array({Json::array({"b1", 1, 3}), Json::array({"b1", 2, 3}), Json::array({"b1", 3, 3})})}};
  EXPECT_EQ(host.call("reading_time_import", {{"wire", wire}}), ok_reply(nullptr));
  // The second total for b1 makes the import fail. Its daily list is empty, so the two daily rows
  // found afterwards show that the earlier import was left in place.
  EXPECT_EQ(host.call("reading_time_import", {{"wire", {{"totals", Json::array({Json::array({"b1", 1}), Json::array({"b1", 2})})},
                                                        {"daily", Json::array()}, {"hourly", Json::array()}}}})["error"]["code"],
            "db/error");
  EXPECT_EQ(host.call("reading_time_load")["ok"]["daily"].size(), 2u);

  EXPECT_EQ(host.call("reading_time_genesis"), ok_reply(6));
  const Json log = host.call("read_events_since")["ok"];
  // The loop below indexes expected by log position, so a different size has to stop the test
  // here.
  ASSERT_EQ(log.size(), 6u);
  const std::string dev = device();
  // Each row is instant, day, hour and milliseconds. The first event takes the first start, 1000,
  // the last one takes the last read, 9000, and those between take the midpoint, (1000 + 9000) / 2
  // = 5000. The days sum to 2 + 2 + 1 = 5 and 1 + 1 + 3 = 5.
  const std::vector<std::tuple<std::int64_t, const char*, int, int>> expected = {
      {1000, "2024-01-01", 1, 2}, {5000, "2024-01-01", 2, 2}, {5000, "2024-01-01", 3, 1},
      {5000, "2024-01-02", 1, 1}, {5000, "2024-01-02", 2, 1}, {9000, "2024-01-02", 3, 3}};
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& [at, day, hour, ms] = expected[i];
    EXPECT_EQ(log[i]["type"], "book.timeRecorded");
    // The counter runs from 1 to 6 over the whole batch and does not restart when the wall time
    // changes, which keeps the four events at 5000 apart and in order.
    EXPECT_EQ(log[i]["hlc"], Json({{"wallMs", at}, {"counter", i + 1}, {"deviceId", dev}}));
    EXPECT_EQ(log[i]["origin"], "system");
    EXPECT_EQ(log[i]["payload"], Json({{"atEpochMs", at}, {"bookId", "b1"}, {"localDay", day}, {"localHour", hour}, {"ms", ms}}));
  }
  // A second run finds nothing left to derive, so repeating genesis does not count the time twice.
  EXPECT_EQ(host.call("reading_time_genesis"), ok_reply(0));
  EXPECT_EQ(host.call("read_events_since")["ok"].size(), 6u);
}

TEST_F(ReadingTimeHeadless, GenesisCountsOnlyWhatTheLogAccepted) {
  const std::string dev = device();
  // This event takes wall 1000, counter 1 on this device, the very clock genesis gives its first
  // event.
  EXPECT_EQ(host.call("append_events", {{"events", {{{"id", "taken"}, {"type", "collection.created"},
                                                     {"hlc", {1000, 1, dev}},
                                                     {"payload", {{"collectionId", "c"}, {"name", "n"}}}}}}}),
            ok_reply(nullptr));
  host.call("reading_time_import",
            {{"wire", {{"totals", Json::array({Json::array({"b1", 10, 1000, 9000})})},
                       {"daily", Json::array({Json::array({"b1", "2024-01-01", 5}), Json::array({"b1", "2024-01-02", 5})})},
                       {"hourly", Json::array({Json::array({"b1", 1, 3}), Json::array({"b1", 2, 3}),
                                               Json::array({"b1", 3, 3})})}}}});
  // Six events are derived from the same amounts as in the worked example, but the one with the
  // taken clock is not accepted. The reply counts 5, and the log holds those and the earlier
  // event, 6 in all.
  EXPECT_EQ(host.call("reading_time_genesis"), ok_reply(5));
  EXPECT_EQ(host.call("read_events_since")["ok"].size(), 6u);
}

// A closure list must match the pending buckets that hold time, one event per bucket. A list that
// is malformed in itself gives backup/incomplete, and one that does not fit the current buckets
// gives backup/changed.
TEST_F(ReadingTimeHeadless, ClosingSessionsForABackup) {
  const std::string dev = device();
  accrue({{"localHour", 1}});
  accrue({{"localHour", 2}});
  const Json changed = error_reply("backup/changed", "pending reading catalog or event clock changed");
  const Json invalid = error_reply("backup/incomplete", "invalid reading closure for backup");
  // Both closures name hour 1 of b1. Different ids and clocks do not help, as a bucket may be
  // closed only once per call.
  EXPECT_EQ(host.call("backup_close_reading_sessions",
                      {{"events", {closure(dev, "b1", 1, 10), closure(dev, "b1", 1, 11, "again")}}}),
            invalid);
  // The list is well formed but leaves out the bucket of hour 2, so it no longer describes what is
  // pending.
  EXPECT_EQ(host.call("backup_close_reading_sessions", {{"events", {closure(dev, "b1", 1, 10)}}}), changed);
  Json many = Json::array();
  // The inclusive bound makes 100,001 closures, each for a different book, so that size and not
  // repetition is what gets the list refused.
  for (int i = 0; i <= 100'000; ++i) many.push_back(closure(dev, "b" + std::to_string(i), 1, 10 + i));
  EXPECT_EQ(host.call("backup_close_reading_sessions", {{"events", many}}), invalid);
  // None of the three refusals may close a bucket, not even the one for hour 1 that had a matching
  // closure.
  EXPECT_EQ(host.call("reading_sessions_pending")["ok"].size(), 2u);

  // A bucket with a damaged progress and no time needs no closure and goes.
  exec("INSERT INTO reading_sessions_pending VALUES ('b9','2024-03-01',0,0,1,1,'{',NULL)");
  // The closure with the later clock is passed first. The reply comes back in clock order, so hour
  // 2 at wall 20 precedes hour 1 at wall 30.
  const Json done = host.call("backup_close_reading_sessions",
                              {{"events", {closure(dev, "b1", 1, 30), closure(dev, "b1", 2, 20)}}});
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  ASSERT_EQ(done["ok"].size(), 2u);
  EXPECT_EQ(done["ok"][0]["id"], "close-b1-2");
  EXPECT_EQ(done["ok"][1]["id"], "close-b1-1");
  // The closure carried only the book, day and hour. The rest comes from the bucket: 500 ms from a
  // single accrual at 4000, which is therefore both start and end.
  EXPECT_EQ(done["ok"][1]["payload"], Json({{"bookId", "b1"}, {"endedAt", 4000}, {"localDay", "2024-03-01"},
                                            {"localHour", 1}, {"ms", 500}, {"startedAt", 4000}}));
  EXPECT_EQ(done["ok"][1]["actorId"], nullptr);
  EXPECT_EQ(host.call("reading_sessions_pending"), ok_reply(Json::array()));
  // Only the two closures are logged; the damaged bucket and the refused lists added no event.
  EXPECT_EQ(host.call("read_events_since")["ok"].size(), 2u);
}

}  // namespace
}  // namespace qm::commands
