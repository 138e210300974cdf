// The remote-event and projection commands end to end: a call through the dispatch table, the blocking
// pool, a real database and the reply as the page receives it.
#include "commands/projection_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/event_test_support.h"
#include "events/remote_events.h"
#include "shell/app_builder.h"
#include "app/dispatch_table.h"
#include "support/shell_test_support.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"

namespace qm::commands {
namespace {

// Sends JSON argument text through the app's dispatch table and compares replies in their rendered
// form: "ok" with JSON, "error" with a code and message, or "text" for arguments that could not be
// read. The fixture opens a database in a temporary folder and gives its connection to the app, so
// commands and direct SQL work on the same state. Remote events are either applied at once, or
// staged and replayed later by a finalize call or by startup recovery. One test leaves the
// database out, to see how a task that fails is reported.
std::string dispatch(shell::App& app, std::string cmd, std::string_view args) {
  return shell::testing::dispatch_shown(app, std::move(cmd), args);
}

// Member order matters: the app and the database are built from the folder's path, and the two
// references point at objects the app holds. The connection is moved out of the opened database,
// so SQL must go through db.
struct ProjectionCommandFixture {
  shell::testing::TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  db::OpenedDatabase opened = db::open_database(dir.path() / "data");
  db::DataDir& data_dir = t->app->manage<db::DataDir>(opened.data_dir);
  db::Db& db = t->app->manage<db::Db>(std::move(opened.connection));

  std::string call(std::string cmd, std::string_view args) { return dispatch(*t->app, std::move(cmd), args); }
  void exec(std::string_view sql) {
    db.with([&](sql::Connection& conn) { conn.exec(sql); });
  }
};

// Covers both accepted event shapes, an object with named fields and a ten-place array, and both
// clock shapes. The later event e2 (wall 20) comes first, and seqs pair by position, so e2 has 5
// and e1 has 4.
constexpr std::string_view kRemoteBatch =
    R"({"events":[)"
    R"({"id":"e2","type":"collection.created","hlc":{"wallMs":20,"counter":0,"deviceId":"r"},)"
    R"("payload":{"name":"Two","collectionId":"c2"}},)"
    R"(["e1","collection.created",[10,0,"r"],null,null,null,null,null,null,{"collectionId":"c1","name":"One"}])"
    R"(],"seqs":[5,4]})";

TEST(ProjectionCommands, ApplyStageFinalizeRebuildVerify) {
  ProjectionCommandFixture f;
  EXPECT_EQ(f.call("apply_remote_events", kRemoteBatch),
            R"(ok {"appended":2,"applied":2,"replayed":false,"deferred":false})");
  // The applied batch left nothing staged, so there is no replay and the reply is null instead of
  // a report.
  EXPECT_EQ(f.call("finalize_staged_events", "{}"), "ok null");

  EXPECT_EQ(f.call("stage_remote_events",
                   R"({"events":[{"id":"e3","type":"test.unknown","hlc":[30,0,"r"],"payload":{}}],"seqs":null})"),
            "ok 1");
  EXPECT_EQ(f.call("stage_remote_events", R"({"events":[]})"), "ok 0");
  // The replay covers the whole log, not just the staged event: e1, e2 and e3 make three replayed,
  // but test.unknown changes no projection, so two are applied. Only both ends of the reply are
  // compared, as the middle holds a row count per table.
  const std::string finalized = f.call("finalize_staged_events", "{}");
  EXPECT_TRUE(finalized.starts_with(R"(ok {"eventsReplayed":3,"eventsApplied":2,"rows":{"ai_conversations":0,)"))
      << finalized;
  EXPECT_TRUE(finalized.ends_with(R"("user_profile":0},"checkpoint":null})")) << finalized;

  const std::string rebuilt = f.call("rebuild_projections", "{}");
  EXPECT_TRUE(rebuilt.starts_with(R"(ok {"eventsReplayed":3,"eventsApplied":2,)")) << rebuilt;
  EXPECT_EQ(f.call("verify_projections", "{}"), R"(ok {"consistent":true,"eventsReplayed":3,"drift":[]})");
}

TEST(ProjectionCommands, FailuresReachThePage) {
  ProjectionCommandFixture f;
  // One event against an empty seqs list is refused, while null or absent seqs are accepted
  // elsewhere in these tests.
  EXPECT_EQ(f.call("stage_remote_events", R"({"events":[["e","t",[1,0,"d"],null,null,null,null,null,null,1]],"seqs":[]})"),
            "error internal stage_remote_events: events and seqs differ in length");
  EXPECT_EQ(f.call("apply_remote_events", R"({"events":[],"seqs":[1.5]})"),
            "text invalid args `seqs` for command `apply_remote_events`: invalid type: floating point `1.5`, "
            "expected i64");
  EXPECT_EQ(f.call("apply_remote_events", R"({"seqs":[]})"),
            "text invalid args `events` for command `apply_remote_events`: command apply_remote_events missing "
            "required key events");
  // With log_complete at 0, both commands refuse to work from a partial log.
  f.exec("INSERT INTO sync_profile (id, log_complete, updated_at) VALUES (1, 0, 't')");
  for (const char* cmd : {"rebuild_projections", "verify_projections"}) {
    EXPECT_EQ(f.call(cmd, "{}"), "error sync/log-incomplete the event log is still being backfilled from the relay");
  }
}

// No database is managed here, so each task fails once it runs. The shared arguments must still
// pass parsing: two of the commands require events, and the others tolerate the extra key.
TEST(ProjectionCommands, AFailedTaskAnswersWithTheCommandName) {
  shell::testing::TempDir dir;
  auto t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  for (const char* cmd : {"stage_remote_events", "apply_remote_events", "finalize_staged_events",
                          "rebuild_projections", "verify_projections"}) {
    SCOPED_TRACE(cmd);
    const std::string reply = dispatch(*t->app, cmd, R"({"events":[]})");
    EXPECT_TRUE(reply.starts_with(std::string("error internal ") + cmd + " task failed: ")) << reply;
  }
}

TEST(ProjectionCommands, StartupRecoveryLogsWhatItReplayed) {
  ProjectionCommandFixture f;
  std::vector<std::string> lines;
  const int sink = log::add_sink([&](const log::Record& r) {
    if (r.target == commands::kStartupRecoveryTarget) lines.push_back(std::string(log::level_name(r.level)) + " " + r.message);
  });
  commands::recover_staged_events(f.db, f.data_dir);  // not stale: nothing
  f.call("stage_remote_events", R"({"events":[{"id":"e1","type":"t.x","hlc":[1,0,"r"],"payload":{}}]})");
  commands::recover_staged_events(f.db, f.data_dir);
  // Setting the flag makes the third recovery attempt a replay, which then fails on the dropped
  // table. The failure has to end as a log line, since an exception would abort the test here.
  f.exec("DROP TABLE collections; UPDATE sync_profile SET projections_stale = 1");
  commands::recover_staged_events(f.db, f.data_dir);
  // The sink refers to the local lines vector, so it is removed before the ASSERT, which can leave
  // the function early.
  log::remove_sink(sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO recovered staged sync events: replayed 1 event(s)");
  EXPECT_TRUE(lines[1].starts_with("ERROR staged-event recovery failed: [db/error] no such table: collections")) << lines[1];
}

}  // namespace
}  // namespace qm::commands
