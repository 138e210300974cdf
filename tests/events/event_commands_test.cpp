// The four event commands end to end: JSON arguments in, the storage executor, a real database, the
// encoded reply out.
#include "events/event_commands.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/blocking_pool.h"
#include "event_test_support.h"
#include "json/command_args.h"
#include "json/value.h"
#include "storage/db.h"

namespace qm::events {
namespace {

using testing::error_of;
using testing::TempDir;

// Runs the event commands as a caller would: each test parses JSON, starts a command on the pool
// and compares the reply or error text. Each test builds its own CommandFixture, so no event
// carries over from one test to the next. call waits on the returned future, so an error raised on
// the pool is rethrown in the test. invalid_args does not wait and sees only what is thrown before
// a future comes back. Members are destroyed in reverse order: the pool goes before the database
// it works on, and the directory last.
struct CommandFixture {
  TempDir dir;
  storage::Db db{storage::open_database(dir.path()).connection};
  BlockingPool pool{2};

  using Command = std::future<std::string> (*)(BlockingPool&, storage::Db&, const nlohmann::json&);
  std::string call(Command command, std::string_view args) { return command(pool, db, json::parse_json(args)).get(); }
  std::string invalid_args(Command command, std::string_view args) {
    try {
      // The future is dropped unread, so an InvalidArgs delivered through it would not be caught
      // here and the answer would be "accepted", which no case expects.
      command(pool, db, json::parse_json(args));
    } catch (const json::InvalidArgs& e) {
      return e.text();
    }
    return "accepted";
  }
};

// Three rows but two distinct events. e1 comes first as an object, e2 as a ten-element array with
// nulls for the fields left to default, then e1 again with its stamp as an array and its payload
// members swapped.
constexpr std::string_view kBatch =
    R"({"events":[)"
    R"({"id":"e1","type":"collection.created","hlc":{"wallMs":10,"counter":0,"deviceId":"d"},)"
    R"("payload":{"name":"Shelf","collectionId":"c1"}},)"
    R"(["e2","test.unknown",[20,0,"d"],null,null,null,null,"agent",null,{"b":1,"a":2}],)"
    R"({"id":"e1","type":"collection.created","hlc":[10,0,"d"],"payload":{"collectionId":"c1","name":"Shelf"}})"
    R"(]})";

TEST(EventCommands, CommitThenReadBack) {
  CommandFixture f;
  // The second e1 is a duplicate inside the batch, so three rows append 2. Only e1 is applied,
  // because test.unknown is stored without being projected.
  EXPECT_EQ(f.call(&commit_events, kBatch), R"({"appended":2,"applied":1})");
  EXPECT_EQ(f.call(&commit_events, kBatch), R"({"appended":0,"applied":0})");
  EXPECT_EQ(f.call(&commit_events, R"({"events":[]})"), R"({"appended":0,"applied":0})");

  // The bound is e1's own stamp and is exclusive, so only e2 returns. Its nulls were filled on
  // insert: version 1, actor "local", and a createdAt of .020Z from wall time 20 ms. The payload
  // members come back sorted.
  EXPECT_EQ(f.call(&read_events_since, R"({"after":{"wallMs":10,"counter":0,"deviceId":"d"}})"),
            R"([{"id":"e2","type":"test.unknown","hlc":{"wallMs":20,"counter":0,"deviceId":"d"},)"
            R"("schemaVersion":1,"aggregateType":null,"aggregateId":null,"actorId":"local","origin":"agent",)"
            R"("createdAt":"1970-01-01T00:00:00.020Z","payload":{"a":2,"b":1}}])");
  const std::string whole = f.call(&read_events_since, "{}");
  EXPECT_EQ(f.call(&read_events_since, R"({"after":null})"), whole);
  EXPECT_TRUE(whole.starts_with(R"([{"id":"e1",)"));
  EXPECT_EQ(f.call(&read_events_since, R"({"after":[20,0,"d"]})"), "[]");
}

TEST(EventCommands, AppendAnswersNullAndProjectsNothing) {
  CommandFixture f;
  EXPECT_EQ(f.call(&append_events, kBatch), "null");
  EXPECT_EQ(f.call(&append_events, kBatch), "null");
  // A commit projects only events it newly inserts. Both are already in the log, so it applies
  // nothing and the collections table stays empty.
  EXPECT_EQ(f.call(&commit_events, kBatch), R"({"appended":0,"applied":0})");
  const std::int64_t collections = f.db.with([](sql::Connection& conn) {
    sql::Statement st = conn.prepare("SELECT COUNT(*) FROM collections");
    return storage::query_row(st, {}, [](const storage::Row& r) { return r.integer(0); });
  });
  EXPECT_EQ(collections, 0);
}

TEST(EventCommands, AggregateIds) {
  CommandFixture f;
  f.call(&commit_events,
         R"({"events":[{"id":"e1","type":"test.tagged","hlc":[1,0,"d"],"aggregateId":"b1","payload":{}}]})");
  EXPECT_EQ(f.call(&list_event_aggregate_ids, R"({"types":["test.tagged","memory.promoted"]})"), R"(["b1"])");
  EXPECT_EQ(f.call(&list_event_aggregate_ids, R"({"types":[]})"), "[]");
}

TEST(EventCommands, EmptyTypesDoNotWaitForTheLock) {
  CommandFixture f;
  // The lock is held by this thread for the whole call; only a body that never locks can answer.
  const std::string reply = f.db.with([&](sql::Connection&) {
    // get() blocks while the lock is held, so a body that took the lock on a pool thread would
    // hang this test instead of failing an expectation.
    return list_event_aggregate_ids(f.pool, f.db, json::parse_json(R"({"types":[]})")).get();
  });
  EXPECT_EQ(reply, "[]");
}

TEST(EventCommands, ArgumentFailuresRejectBeforeStorage) {
  CommandFixture f;
  struct Case {
    CommandFixture::Command command;
    const char* args;
    const char* text;
  };
  // The row of three elements is reported as length 9: that is the zero-based place of the
  // payload, the tenth element, and not the row's own size.
  const std::vector<Case> cases = {
      {&commit_events, "{}", "invalid args `events` for command `commit_events`: command commit_events missing "
                             "required key events"},
      {&append_events, R"({"events":[7]})",
       "invalid args `events` for command `append_events`: invalid type: integer `7`, expected struct EventRow"},
      {&commit_events, R"({"events":[["e","t",[1,0,"d"]]]})",
       "invalid args `events` for command `commit_events`: invalid length 9, expected struct EventRow with 10 "
       "elements"},
      {&read_events_since, R"({"after":[1,0]})",
       "invalid args `after` for command `read_events_since`: invalid length 2, expected struct Hlc with 3 elements"},
      {&read_events_since, R"({"after":{"wallMs":1.5,"counter":0,"deviceId":"d"}})",
       "invalid args `after` for command `read_events_since`: invalid type: floating point `1.5`, expected i64"},
      {&list_event_aggregate_ids, "{}",
       "invalid args `types` for command `list_event_aggregate_ids`: command list_event_aggregate_ids missing "
       "required key types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(f.invalid_args(c.command, c.args), c.text);
  }
}

TEST(EventCommands, PoisonedLockAndStoreErrorsReachTheCaller) {
  CommandFixture f;
  f.db.with([](sql::Connection& conn) {
    // A TEMP trigger exists only on the connection that created it, so it reaches the command
    // because the command inserts through that same connection. The RAISE text becomes the error
    // message.
    conn.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON domain_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  EXPECT_EQ(error_of([&] { f.call(&commit_events, kBatch); }), CommandError("db/error", "no"));
  try {
    // An exception leaving the body poisons the lock. It is swallowed here, so the next command is
    // the one that reports the poisoning.
    f.db.with([](sql::Connection&) -> int { throw std::runtime_error("fault"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of([&] { f.call(&read_events_since, "{}"); }),
            CommandError("db/error", "storage lock poisoned: poisoned lock: another task failed inside"));
}

}  // namespace
}  // namespace qm::events
