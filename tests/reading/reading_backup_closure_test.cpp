/*
 * Checks how pending reading sessions are turned into logged events before a backup. The caller
 * hands in one stamped closure event for each bucket that holds something. The close validates the
 * envelopes, matches them with the table, fills their payloads from the rows, logs them in clock
 * order and clears the table. The tests go from the single checks, on a closure and on a payload,
 * to the whole close, its refusals and its size limits. A refused close must leave the rows, the
 * log and the totals untouched.
 */
#include "reading/reading_backup_closure.h"

#include "events/event_log.h"
#include "json/encode.h"
#include "support/projector_test_support.h"

namespace qm::reading {
namespace {

using events::EventRow;
using Json = nlohmann::json;
using qm::testing_support::error_of;

// Two kinds of refusal are kept apart. This one is for input that cannot be accepted as it is: a
// malformed or doubled closure, a row that cannot be turned into a payload, or too much data.
const CommandError kInvalidClosure("backup/incomplete", "invalid reading closure for backup");
// This one is for closures that are well formed but do not fit the present state: the pending
// rows, the log's newest stamp, an id already taken or this device's identity.
const CommandError kChanged("backup/changed", "pending reading catalog or event clock changed");

// The instants are left out because the bucket helper writes the same two for each row, 1000 and
// 4000.
constexpr const char* kClosureBuckets =
    "SELECT book_id, local_day, local_hour, ms, progress_json FROM reading_sessions_pending "
    "ORDER BY book_id, local_day, local_hour";

class BackupClose : public events::testing_support::ProjectorTest {
 protected:
  // Read from the database on first use and kept. An empty device_ means that it was not read yet.
  const std::string& device() {
    if (device_.empty()) device_ = row("SELECT device_id FROM local_device");
    return device_;
  }
  // A closure of bucket (book, 2024-03-01, hour) stamped (wall, counter) by this device.
  EventRow closure(std::string book, std::int64_t hour, std::int64_t wall, std::int64_t counter = 0) {
    EventRow e;
    // The id is built from book and hour, for instance close-b1-1, so that the tests can recognise
    // the order of the returned events by it.
    e.id = "close-" + book + "-" + std::to_string(hour);
    e.type = "book.sessionRecorded";
    e.hlc = {wall, counter, device()};
    e.aggregate_type = "book";
    e.aggregate_id = book;
    e.origin = "system";
    // Only the bucket key matters in a payload that is handed in. The extra member shows that the
    // rest is replaced: it must not turn up in the closed event.
    e.payload = {{"bookId", book}, {"localDay", "2024-03-01"}, {"localHour", hour}, {"ignored", true}};
    return e;
  }
  // progress and position_at are pasted in as SQL, so a text has to bring its own single quotes,
  // while the plain word NULL gives a null.
  void bucket(std::string_view book, std::int64_t hour, std::int64_t ms, std::string_view progress = "NULL",
              std::string_view position_at = "NULL") {
    exec(fmt::format("INSERT INTO reading_sessions_pending VALUES ('{}','2024-03-01',{},{},1000,4000,{},{})", book, hour,
                     ms, progress, position_at));
  }
  std::vector<EventRow> close(std::vector<EventRow> closures) {
    return close_pending_reading_sessions_for_backup(conn, std::move(closures));
  }
  std::string device_;
  // Nothing of a failed close is left behind.
  void expect_unchanged(const std::vector<std::string>& buckets) {
    EXPECT_EQ(rows(kClosureBuckets), buckets);
    EXPECT_EQ(count("domain_events"), 0);
    EXPECT_EQ(count("reading_time_totals"), 0);
    // An error must not leave a transaction open on the shared connection, or the next write would
    // join it.
    EXPECT_FALSE(conn.in_transaction());
  }
};

TEST_F(BackupClose, EnsureRefusesWhileRowsRemain) {
  EXPECT_NO_THROW(ensure_no_pending_reading_sessions(conn));
  // No time and no progress, and still a refusal: the check goes by rows, not by what they hold.
  bucket("b1", 1, 0);
  EXPECT_EQ(error_of([&] { ensure_no_pending_reading_sessions(conn); }),
            CommandError("backup/incomplete", "close pending reading sessions before backup capture or merge planning"));
}

TEST_F(BackupClose, ValidatesEveryClosure) {
  // 23 is the last valid hour. The returned key is what the closure is matched with the table by.
  EXPECT_EQ(validate_reading_closure(closure("b1", 23, 1)), (ReadingBucketKey{"b1", "2024-03-01", 23}));
  struct Case {
    const char* rule;
    void (*damage)(EventRow&);
  };
  // Each entry spoils a valid closure in one respect. Where the book itself is the fault,
  // aggregate_id is changed along with it, so that the mismatch between the two is not what gets
  // refused. The hour 1.0 fails because it is a floating-point number, whatever its value.
  const Case cases[] = {
      {"another type", [](EventRow& e) { e.type = "book.timeRecorded"; }},
      {"no origin", [](EventRow& e) { e.origin.reset(); }},
      {"origin user", [](EventRow& e) { e.origin = "user"; }},
      {"aggregate type", [](EventRow& e) { e.aggregate_type = "note"; }},
      {"no aggregate id", [](EventRow& e) { e.aggregate_id.reset(); }},
      {"aggregate id differs", [](EventRow& e) { e.aggregate_id = "b2"; }},
      {"empty book", [](EventRow& e) { e.payload["bookId"] = ""; e.aggregate_id = ""; }},
      {"book of 4097 bytes", [](EventRow& e) { e.payload["bookId"] = std::string(4097, 'b'); e.aggregate_id = std::string(4097, 'b'); }},
      {"book not text", [](EventRow& e) { e.payload["bookId"] = 5; }},
      {"day of 9 bytes", [](EventRow& e) { e.payload["localDay"] = "2024-03-1"; }},
      {"day of 11 bytes", [](EventRow& e) { e.payload["localDay"] = "2024-03-011"; }},
      {"hour 24", [](EventRow& e) { e.payload["localHour"] = 24; }},
      {"hour -1", [](EventRow& e) { e.payload["localHour"] = -1; }},
      {"hour fraction", [](EventRow& e) { e.payload["localHour"] = 1.0; }},
      {"payload not an object", [](EventRow& e) { e.payload = Json::array(); }},
  };
  for (const Case& c : cases) {
    EventRow e = closure("b1", 1, 1);
    c.damage(e);
    EXPECT_EQ(error_of([&] { validate_reading_closure(e); }), kInvalidClosure) << c.rule;
  }
  // The accepting side of the limits: 4096 bytes of book id, one less than the refused length, and
  // the hour 0.
  EventRow long_book = closure(std::string(4096, 'b'), 0, 1);
  EXPECT_NO_THROW(validate_reading_closure(long_book));
}

TEST_F(BackupClose, PayloadIsBuiltFromTheBucket) {
  // The stored progress carries an observedAt of its own, 1, which must give way to the row's
  // position_at, 3000.
  PendingReadingSession s{"b1", "2024-03-01", 9, 500, 1000, 4000, Json{{"progressPercent", 40}, {"observedAt", 1}}, 3000};
  EXPECT_EQ(reading_closure_payload(s),
            Json::parse(R"({"bookId":"b1","endedAt":4000,"localDay":"2024-03-01","localHour":9,"ms":500,)"
                        R"("progress":{"observedAt":3000,"progressPercent":40},"startedAt":1000})"));
  s.position_at.reset();
  // Without a position_at the end of the session, last_at, stands in as the time of observation.
  EXPECT_EQ(reading_closure_payload(s)["progress"]["observedAt"], 4000);
  s.progress = nullptr;
  // A null progress is left out altogether rather than written as null.
  EXPECT_FALSE(reading_closure_payload(s).contains("progress"));
  // 2^53 - 1, the largest amount accepted; the first case below is one more.
  s.ms = 9007199254740991;
  EXPECT_NO_THROW(reading_closure_payload(s));

  struct Case {
    const char* rule;
    void (*damage)(PendingReadingSession&);
  };
  const Case cases[] = {
      {"ms at 2^53", [](PendingReadingSession& r) { r.ms = 9007199254740992; }},
      {"negative ms", [](PendingReadingSession& r) { r.ms = -1; }},
      {"last before start", [](PendingReadingSession& r) { r.last_at = 999; }},
      {"progress an array", [](PendingReadingSession& r) { r.progress = Json::array(); }},
      {"progress a number", [](PendingReadingSession& r) { r.progress = 5; }},
  };
  for (const Case& c : cases) {
    PendingReadingSession r{"b1", "2024-03-01", 9, 500, 1000, 4000, nullptr, std::nullopt};
    c.damage(r);
    EXPECT_EQ(error_of([&] { reading_closure_payload(r); }), kInvalidClosure) << c.rule;
  }
}

TEST_F(BackupClose, ClosesEveryBucketInClockOrder) {
  import_book("b1");
  bucket("b1", 2, 300);
  // A row without time still needs its closure when it holds a readable position.
  bucket("b1", 1, 0, "'{\"progressPercent\":40}'");
  bucket("b2", 5, 200, "'{'");   // its progress is not JSON: closed as time alone
  bucket("b3", 6, 0, "'null'");  // nothing to close
  bucket("b4", 7, 0, "'{'");     // nothing usable to close
  // Handed in out of order on purpose. The log takes them by wall time and then by counter: (5000,
  // 1), (5000, 2), (7000, 0). The rows of b3 and b4 get no closure, as they hold neither time nor
  // a readable position, and are simply removed.
  const std::vector<EventRow> done =
      close({closure("b2", 5, 5000, 2), closure("b1", 2, 7000), closure("b1", 1, 5000, 1)});
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].id, "close-b1-1");
  EXPECT_EQ(done[1].id, "close-b2-5");
  EXPECT_EQ(done[2].id, "close-b1-2");
  // The payload comes from the row: its ms, its instants and its progress, without the ignored
  // member of the closure that was sent.
  EXPECT_EQ(done[0].payload,
            Json::parse(R"({"bookId":"b1","endedAt":4000,"localDay":"2024-03-01","localHour":1,"ms":0,)"
                        R"("progress":{"observedAt":4000,"progressPercent":40},"startedAt":1000})"));
  EXPECT_EQ(done[1].payload,
            Json::parse(R"({"bookId":"b2","endedAt":4000,"localDay":"2024-03-01","localHour":5,"ms":200,"startedAt":1000})"));
  // The envelope stays as received: the log's defaults apply to the stored row only.
  EXPECT_FALSE(done[0].actor_id);
  EXPECT_FALSE(done[0].created_at);
  EXPECT_FALSE(done[0].schema_version);

  EXPECT_TRUE(rows(kClosureBuckets).empty());
  // Sorting by rowid shows the order of insertion, which has to match the clock order of the
  // returned events.
  EXPECT_EQ(rows("SELECT id, actor_id, schema_version FROM domain_events ORDER BY rowid"),
            (std::vector<std::string>{"close-b1-1|local|1", "close-b2-5|local|1", "close-b1-2|local|1"}));
  // Both hours of b1 were closed, but hour 1 brought 0 ms, so the total is the 300 of hour 2.
  EXPECT_EQ(rows("SELECT * FROM reading_time_totals ORDER BY book_id"),
            (std::vector<std::string>{"b1|300|1000|4000", "b2|200|1000|4000"}));
  EXPECT_EQ(rows("SELECT progress_percent FROM books"), std::vector<std::string>{"40"});
  EXPECT_EQ(count("event_sync_state"), 3);

  // Sent again, the closures find an empty table.
  EXPECT_TRUE(close({closure("b1", 2, 8000)}).empty());
  EXPECT_EQ(count("domain_events"), 3);
}

TEST_F(BackupClose, EmptyTablesAndRowsWithNothingToClose) {
  EXPECT_TRUE(close({}).empty());
  EXPECT_TRUE(close({closure("b1", 1, 10)}).empty());
  bucket("b1", 1, 0);
  bucket("b1", 2, 0, "'null'");
  bucket("b1", 3, 0, "'{'");
  // The three rows hold no time and no readable position, so they need no closures and the call
  // clears them.
  EXPECT_TRUE(close({}).empty());
  // The expected list is empty here: the rows are gone, and neither log nor totals gained
  // anything.
  expect_unchanged({});
}

TEST_F(BackupClose, RefusalsLeaveEverythingAsItWas) {
  bucket("b1", 1, 100);
  bucket("b1", 2, 100);
  const std::vector<std::string> before = rows(kClosureBuckets);
  // This event serves two cases. Its stamp, 500, is the newest in the log, so a closure stamped 10
  // comes too late, and its id is the one that another closure tries to reuse. It also makes 1 the
  // count of logged events that has to stay.
  EventRow stored = closure("b8", 8, 500);
  stored.id = "stored";
  stored.type = "collection.created";
  events::append_events_tx(conn, std::vector<EventRow>{stored});

  // The three variants are correct apart from one member, and their stamps lie after 9000, so the
  // clock cannot be the reason for their refusal.
  EventRow other_device = closure("b1", 2, 9001);
  other_device.hlc.device_id = "someone-else";
  EventRow taken_id = closure("b1", 2, 9002);
  taken_id.id = "stored";
  EventRow user_origin = closure("b1", 2, 9003);
  // actor_id is changed and origin stays system. Another origin would already fail validation,
  // with the other error.
  user_origin.actor_id = "remote";
  struct Case {
    const char* rule;
    std::vector<EventRow> closures;
    CommandError error;
  };
  // The first closure is valid in each case, so a close that worked event by event would leave a
  // trace of it. Bucket, log and totals are compared after each refusal for that reason.
  const Case cases[] = {
      {"a bucket without its closure", {closure("b1", 1, 9000)}, kChanged},
      {"a closure for a bucket that is not pending",
       {closure("b1", 1, 9000), closure("b1", 2, 9001), closure("b1", 3, 9002)},
       kChanged},
      {"two closures for one bucket", {closure("b1", 1, 9000), closure("b1", 1, 9001)}, kInvalidClosure},
      {"an invalid closure", {closure("b1", 1, 9000), closure("b1", 24, 9001)}, kInvalidClosure},
      {"a stamp not after the log's newest", {closure("b1", 1, 9000), closure("b1", 2, 10)}, kChanged},
      {"equal stamps", {closure("b1", 1, 9000), closure("b1", 2, 9000)}, kChanged},
      {"another device's stamp", {closure("b1", 1, 9000), other_device}, kChanged},
      {"an id the log holds", {closure("b1", 1, 9000), taken_id}, kChanged},
      {"an envelope that is not a local decision", {closure("b1", 1, 9000), user_origin}, kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(error_of([&] { close(c.closures); }), c.error);
    EXPECT_EQ(rows(kClosureBuckets), before);
    EXPECT_EQ(count("domain_events"), 1);
    EXPECT_EQ(count("reading_time_totals"), 0);
    EXPECT_FALSE(conn.in_transaction());
  }

  // A bucket whose row cannot be closed.
  exec("UPDATE reading_sessions_pending SET progress_json = '[1]' WHERE local_hour = 2");
  EXPECT_EQ(error_of([&] { close({closure("b1", 1, 9000), closure("b1", 2, 9001)}); }), kInvalidClosure);
  EXPECT_EQ(count("domain_events"), 1);
  EXPECT_EQ(count("reading_time_totals"), 0);
  // A row left after the closures and the clean-up (a negative amount is never closed).
  exec("UPDATE reading_sessions_pending SET progress_json = NULL, ms = -5 WHERE local_hour = 2");
  EXPECT_EQ(error_of([&] { close({closure("b1", 1, 9000)}); }),
            CommandError("backup/incomplete", "close pending reading sessions before backup capture or merge planning"));
  EXPECT_EQ(count("domain_events"), 1);
  // Hour 1 had a valid closure in that call and still has its 100 ms, so the late refusal undid
  // the work before it.
  EXPECT_EQ(rows(kClosureBuckets), (std::vector<std::string>{"b1|2024-03-01|1|100|NULL", "b1|2024-03-01|2|-5|NULL"}));
}

TEST_F(BackupClose, BoundsTheNumberOfClosuresAndTheTable) {
  std::vector<EventRow> many;
  for (int i = 0; i < 100'000; ++i) many.push_back(closure("b" + std::to_string(i), 1, 1 + i));
  EXPECT_TRUE(close(many).empty());  // 100,000 closures are accepted (and skipped: nothing is pending)
  many.push_back(closure("one-more", 1, 1));
  // Nothing is pending, and one closure too many is refused all the same: the limit applies before
  // the table is looked at.
  EXPECT_EQ(error_of([&] { close(many); }), kInvalidClosure);

  // 64 MiB of keys and progress texts is the limit.
  auto insert = db::prepare_statement(
      conn, "INSERT INTO reading_sessions_pending VALUES (?1, '2024-03-01', 0, 1, 1, 1, ?2, NULL)");
  // The text is bound as a parameter, which keeps some 64 MiB out of the SQL. With the 12 bytes of
  // book and day this row ends 100 bytes below the limit.
  db::execute(insert, {"b1", std::string(64 * 1024 * 1024 - 112, 'p')});
  EXPECT_EQ(error_of([&] { close({closure("b1", 1, 9000)}); }), kChanged);  // within the bounds: b1/0 lacks its closure
  // Another 12 + 100 bytes bring the sum to 12 above the limit. The error changes from a mismatch
  // to a refusal of the size.
  db::execute(insert, {"b2", std::string(100, 'p')});
  EXPECT_EQ(error_of([&] { close({closure("b1", 1, 9000)}); }), kInvalidClosure);

  // At most 100,000 rows.
  exec("DELETE FROM reading_sessions_pending;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
       "INSERT INTO reading_sessions_pending SELECT 'b' || i, '2024-03-01', 0, 1, 1, 1, NULL, NULL FROM n");
  EXPECT_EQ(error_of([&] { close({closure("b1", 1, 9000)}); }), kInvalidClosure);
  // Exactly 100,000 rows are left. They pass the limit, and the error is again that they lack
  // their closures.
  exec("DELETE FROM reading_sessions_pending WHERE book_id = 'b1'");
  EXPECT_EQ(error_of([&] { close({closure("b1", 1, 9000)}); }), kChanged);
}

}  // namespace
}  // namespace qm::reading
