// The four event commands end to end: a call through the dispatch table, the storage executor, a real
// database and the reply as the page receives it.
#include "commands/event_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/event_test_support.h"
#include "shell/app_builder.h"
#include "app/dispatch_table.h"
#include "support/shell_test_support.h"
#include "db/database.h"
#include "db/db.h"

namespace qm::commands {
namespace {

// Runs the event commands inside the test process, from the dispatch table down to a real
// database, and compares replies as text whose first word gives the outcome: ok, error, or text
// for rejected arguments. The fixture keeps a reference to the database handed to the app, so a
// test can count rows, hold the lock or break the storage behind a command. The last test builds
// an app without a database and sees the storage task fail.
std::string dispatch_text(shell::App& app, std::string cmd, std::string_view args) {
  return shell::testing::dispatch_shown(app, std::move(cmd), args);
}

struct EventCommandFixture {
  shell::testing::TempDir dir;
  // Members are built in this order because each needs the one above: the folder, the app in it,
  // then the database the app manages. Destruction runs in reverse, so the app is gone before its
  // folder.
  std::unique_ptr<shell::testing::TestApp> t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  db::Db& db = t->app->manage<db::Db>(db::open_database(dir.path() / "data").connection);

  std::string call(std::string cmd, std::string_view args) { return dispatch_text(*t->app, std::move(cmd), args); }
  std::int64_t count(std::string_view sql) {
    return db.with([&](sql::Connection& conn) {
      sql::Statement st = conn.prepare(sql);
      return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
    });
  }
};

// Three rows with two ids: e1 as an object, e2 as an array of ten positions, and e1 again with its
// clock as an array and its payload keys swapped. Committing them appends 2 and applies 1, since
// test.unknown has no projection.
constexpr std::string_view kBatch =
    R"({"events":[)"
    R"({"id":"e1","type":"collection.created","hlc":{"wallMs":10,"counter":0,"deviceId":"d"},)"
    R"("payload":{"name":"Shelf","collectionId":"c1"}},)"
    R"(["e2","test.unknown",[20,0,"d"],null,null,null,null,"agent",null,{"b":1,"a":2}],)"
    R"({"id":"e1","type":"collection.created","hlc":[10,0,"d"],"payload":{"collectionId":"c1","name":"Shelf"}})"
    R"(]})";

TEST(EventCommands, CommitThenReadBack) {
  EventCommandFixture f;
  EXPECT_EQ(f.call("commit_events", kBatch), R"(ok {"appended":2,"applied":1})");
  // Both ids are stored by now, so the repeat appends nothing and projects nothing.
  EXPECT_EQ(f.call("commit_events", kBatch), R"(ok {"appended":0,"applied":0})");
  EXPECT_EQ(f.call("commit_events", R"({"events":[]})"), R"(ok {"appended":0,"applied":0})");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM collections"), 1);

  // The event at the given clock is itself left out. For e2 the nulls come back filled in:
  // schemaVersion 1, actorId local, and createdAt from wallMs 20 as .020 seconds after the epoch.
  // The payload keys return sorted.
  EXPECT_EQ(f.call("read_events_since", R"({"after":{"wallMs":10,"counter":0,"deviceId":"d"}})"),
            R"(ok [{"id":"e2","type":"test.unknown","hlc":{"wallMs":20,"counter":0,"deviceId":"d"},)"
            R"("schemaVersion":1,"aggregateType":null,"aggregateId":null,"actorId":"local","origin":"agent",)"
            R"("createdAt":"1970-01-01T00:00:00.020Z","payload":{"a":2,"b":1}}])");
  const std::string whole = f.call("read_events_since", "{}");
  // A null "after" means the same as none: the whole log.
  EXPECT_EQ(f.call("read_events_since", R"({"after":null})"), whole);
  EXPECT_TRUE(whole.starts_with(R"(ok [{"id":"e1",)"));
  EXPECT_EQ(f.call("read_events_since", R"({"after":[20,0,"d"]})"), "ok []");
}

TEST(EventCommands, AppendAnswersNullAndProjectsNothing) {
  EventCommandFixture f;
  EXPECT_EQ(f.call("append_events", kBatch), "ok null");
  EXPECT_EQ(f.call("append_events", kBatch), "ok null");
  // Events already appended are not new to a later commit, so it does not project them either and
  // no collection appears.
  EXPECT_EQ(f.call("commit_events", kBatch), R"(ok {"appended":0,"applied":0})");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM domain_events"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM collections"), 0);
}

TEST(EventCommands, AggregateIds) {
  EventCommandFixture f;
  f.call("commit_events",
         R"({"events":[{"id":"e1","type":"test.tagged","hlc":[1,0,"d"],"aggregateId":"b1","payload":{}}]})");
  // A requested type without events adds nothing to the answer and is no error.
  EXPECT_EQ(f.call("list_event_aggregate_ids", R"({"types":["test.tagged","memory.promoted"]})"), R"(ok ["b1"])");
  EXPECT_EQ(f.call("list_event_aggregate_ids", R"({"types":[]})"), "ok []");
}

TEST(EventCommands, EmptyTypesDoNotWaitForTheLock) {
  EventCommandFixture f;
  // This thread holds the lock for the whole call; only a body that never locks can answer.
  const std::string reply =
      f.db.with([&](sql::Connection&) { return f.call("list_event_aggregate_ids", R"({"types":[]})"); });
  EXPECT_EQ(reply, "ok []");
}

TEST(EventCommands, ArgumentFailuresRejectWithText) {
  EventCommandFixture f;
  struct Case {
    const char* cmd;
    const char* args;
    const char* reply;
  };
  // Replies are compared to the letter. The row of three elements is reported with length 9, while
  // the clock of two is reported with its own length 2.
  const std::vector<Case> cases = {
      {"commit_events", "{}",
       "text invalid args `events` for command `commit_events`: command commit_events missing required key events"},
      {"append_events", R"({"events":[7]})",
       "text invalid args `events` for command `append_events`: invalid type: integer `7`, expected struct EventRow"},
      {"commit_events", R"({"events":[["e","t",[1,0,"d"]]]})",
       "text invalid args `events` for command `commit_events`: invalid length 9, expected struct EventRow with 10 "
       "elements"},
      {"read_events_since", R"({"after":[1,0]})",
       "text invalid args `after` for command `read_events_since`: invalid length 2, expected struct Hlc with 3 "
       "elements"},
      {"read_events_since", R"({"after":{"wallMs":1.5,"counter":0,"deviceId":"d"}})",
       "text invalid args `after` for command `read_events_since`: invalid type: floating point `1.5`, expected i64"},
      {"list_event_aggregate_ids", "{}",
       "text invalid args `types` for command `list_event_aggregate_ids`: command list_event_aggregate_ids missing "
       "required key types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(f.call(c.cmd, c.args), c.reply);
  }
  // Arguments are decoded before storage is touched, so none of the cases leaves a row.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM domain_events"), 0);
}

TEST(EventCommands, StoreErrorsAndAPoisonedLockReachThePage) {
  EventCommandFixture f;
  f.db.with([](sql::Connection& conn) {
    // A TEMP trigger exists only on the connection that made it, so this works because the
    // commands use the same connection. Its text "no" becomes the message of the error reply.
    conn.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON domain_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  EXPECT_EQ(f.call("commit_events", kBatch), "error db/error no");
  EXPECT_EQ(f.call("append_events", kBatch), "error db/error no");
  try {
    // An exception that leaves the callback poisons the lock for the calls after it, so this step
    // has to come last in the test.
    f.db.with([](sql::Connection&) -> int { throw std::runtime_error("fault"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(f.call("read_events_since", "{}"),
            "error db/error storage lock poisoned: poisoned lock: another task failed inside");
}

TEST(EventCommands, MissingDatabaseIsAFailedStorageTask) {
  shell::testing::TempDir dir;
  auto t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  for (const char* cmd : {"commit_events", "append_events", "read_events_since", "list_event_aggregate_ids"}) {
    SCOPED_TRACE(cmd);
    // One argument object serves all four commands: those that need events or types find them, and
    // keys a command does not use do no harm.
    EXPECT_EQ(dispatch_text(*t->app, cmd, R"({"events":[],"types":["x"]})"),
              std::string("error internal ") + cmd + " storage task failed");
  }
}

}  // namespace
}  // namespace qm::commands
