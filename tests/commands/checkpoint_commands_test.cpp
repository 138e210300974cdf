// The checkpoint and backfill commands end to end: a call through the dispatch table, the blocking pool,
// a real database and data folder, and the reply as the page receives it.
#include "commands/checkpoint_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "app/dispatch_table.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "shell/app_builder.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

// Members are built in the order they are declared and destroyed in reverse, and the order
// matters: the folder must exist before the app and the database use it, and it must outlive both.
struct CheckpointCommands : ::testing::Test {
  shell::testing::TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  db::OpenedDatabase opened = db::open_database(dir.path() / "data");
  db::DataDir& data_dir = t->app->manage<db::DataDir>(opened.data_dir);
  // The connection is moved into the app, so `opened.connection` must not be used afterwards. `db`
  // and `data_dir` are references to what the app manages and are valid only as long as `t`.
  db::Db& db = t->app->manage<db::Db>(std::move(opened.connection));

  // The reply comes back as one line of text: "ok" and the JSON value, "error" with a code and a
  // message, or "text" with a plain message, as for arguments that fail to decode.
  std::string call(std::string cmd, std::string_view args = "{}") {
    return shell::testing::dispatch_shown(*t->app, std::move(cmd), args);
  }
  // Runs on the same Db that the commands use, for sync state that the tests set by hand. One
  // string may hold several statements.
  void exec(std::string_view sql) {
    db.with([&](sql::Connection& conn) { conn.exec(sql); });
  }
  // `n` collection events, committed through the event commands.
  void commit(int n, int start) {
    // Event i gets the number start + i as its id, wall time and collection: commit(2, 10) makes
    // e10 and e11, stamped 10 and 11. Ranges within one test must not overlap.
    std::string events;
    for (int i = 0; i < n; ++i) {
      if (i > 0) events += ",";
      events += fmt::format(R"({{"id":"e{0}","type":"collection.created","hlc":[{0},0,"dev"],)"
                            R"("payload":{{"collectionId":"c{0}","name":"n"}}}})",
                            start + i);
    }
    // A failed ASSERT leaves only this helper, and the test goes on. The batch is cut to 200
    // characters in the message because it can hold 1999 events.
    ASSERT_TRUE(call("commit_events", R"({"events":[)" + events + "]}").starts_with("ok ")) << events.substr(0, 200);
  }
};

TEST_F(CheckpointCommands, MaintainPublishListMark) {
  EXPECT_EQ(call("checkpoint_list"), "ok []");
  commit(1999, 1);
  EXPECT_EQ(call("checkpoint_maintain"), "ok null");
  // The 2000th event reaches the threshold. Its stamp of 5000 leaves a gap after 1999, so the key
  // and hlc below show that they come from the newest event and not from the count.
  commit(1, 5000);
  const std::string taken = call("checkpoint_maintain");
  EXPECT_TRUE(taken.starts_with(R"(ok {"id":1,"blobKey":"snapshot:v53:)")) << taken;
  // The reply is checked in pieces because the device id inside the key, the byte size and the
  // creation time are not fixed.
  EXPECT_NE(taken.find(R"(:5000-0","schemaVersion":53,"hlc":{"wallMs":5000,"counter":0,"deviceId":"dev"},)"
                       R"("remoteSeq":null,"eventCount":2000,)"),
            std::string::npos)
      << taken;
  EXPECT_NE(taken.find(R"("origin":"local","published":false,"createdAt":")"), std::string::npos) << taken;

  EXPECT_EQ(call("checkpoint_prepare_publish"),
            R"(error sync/checkpoint-precondition some events are not confirmed in the mailbox)");
  // Mends just the refusal above, so that the next call reaches the next check. The cursor
  // inserted later is also 3, since a pull cursor behind the pushed events would be refused too.
  exec("UPDATE event_sync_state SET push_state = 'synced', remote_id = '3'");
  EXPECT_EQ(call("checkpoint_prepare_publish"), "error sync/checkpoint-precondition no pull cursor yet");
  exec("INSERT INTO sync_cursors (feed_name, remote_cursor, updated_at) VALUES ('events', '3', 't')");
  const std::string published = call("checkpoint_prepare_publish");
  EXPECT_TRUE(published.starts_with(R"(ok {"id":1,)")) << published;  // the same key: the same row
  EXPECT_NE(published.find(R"("remoteSeq":3,)"), std::string::npos) << published;
  EXPECT_NE(published.find(R"("origin":"publish","published":false)"), std::string::npos) << published;

  EXPECT_EQ(call("checkpoint_mark_published", R"({"id":1})"), "ok null");
  // An id without a row is answered like a real one, so the reply does not tell the caller whether
  // anything was marked.
  EXPECT_EQ(call("checkpoint_mark_published", R"({"id":77})"), "ok null");
  const std::string list = call("checkpoint_list");
  EXPECT_TRUE(list.starts_with(R"(ok [{"id":1,)")) << list;
  EXPECT_NE(list.find(R"("published":true)"), std::string::npos) << list;
  EXPECT_EQ(call("checkpoint_mark_published", R"({"id":1.5})"),
            "text invalid args `id` for command `checkpoint_mark_published`: invalid type: floating point `1.5`, "
            "expected i64");
}

TEST_F(CheckpointCommands, BootstrapAndBackfill) {
  EXPECT_EQ(call("checkpoint_restore_bootstrap", R"({"blobKey":"snapshot:none"})"),
            "error sync/checkpoint-mismatch snapshot blob `snapshot:none` has no local bytes");
  EXPECT_EQ(call("sync_backfill_status"), "ok null");
  EXPECT_EQ(call("sync_backfill_settle"), "ok null");
  EXPECT_EQ(call("sync_backfill_events", R"({"events":[],"seqs":[]})"),
            "error sync/checkpoint-precondition no backfill is open on this device");
  // Without `seqs` the call fails in decoding, before the check for an open backfill that answered
  // the call above.
  EXPECT_EQ(call("sync_backfill_events", R"({"events":[]})"),
            "text invalid args `seqs` for command `sync_backfill_events`: command sync_backfill_events missing "
            "required key seqs");

  // A snapshot taken on this device, then offered back as a download with a frontier.
  commit(2, 10);
  exec("UPDATE event_sync_state SET push_state = 'synced', remote_id = '4';"
       "INSERT INTO sync_cursors (feed_name, remote_cursor, updated_at) VALUES ('events', '4', 't')");
  ASSERT_TRUE(call("checkpoint_prepare_publish").starts_with("ok "));
  // The blob `x` has no bytes either, yet the reply is about the log: confirmed history is checked
  // before the blob is looked up.
  EXPECT_EQ(call("checkpoint_restore_bootstrap", R"({"blobKey":"x"})"),
            "error sync/checkpoint-precondition the local log holds confirmed history; bootstrap replays the "
            "mailbox instead");
  // Empties the log so that it holds no confirmed history, while the checkpoint's row and file
  // stay for the bootstrap.
  exec("DELETE FROM domain_events");
  // The key contains the device id, so it is read from the table. The text is copied out while the
  // statement is alive, because SQLite's column text does not outlive it.
  const std::string key = db.with([](sql::Connection& conn) {
    auto st = conn.prepare("SELECT blob_key FROM projection_checkpoints");
    st.step();
    return std::string(st.column_text(0));
  });
  const std::string boot = call("checkpoint_restore_bootstrap", R"({"blobKey":")" + key + R"("})");
  EXPECT_NE(boot.find(R"("remoteSeq":4,"eventCount":2,)"), std::string::npos) << boot;
  EXPECT_NE(boot.find(R"("origin":"bootstrap","published":true)"), std::string::npos) << boot;
  EXPECT_EQ(call("sync_backfill_status"), R"(ok {"frontierSeq":4,"cursor":0,"complete":false})");
  // One event is enough although the checkpoint counts two: completion goes by the sequence
  // number, and 4 is the frontier.
  EXPECT_EQ(call("sync_backfill_events",
                 R"({"events":[{"id":"e10","type":"collection.created","hlc":[10,0,"dev"],)"
                 R"("payload":{"collectionId":"c10","name":"n"}}],"seqs":[4]})"),
            R"(ok {"appended":1,"cursor":4,"complete":true,"replayed":false})");
  EXPECT_EQ(call("sync_backfill_status"), "ok null");
}

TEST(CheckpointCommandFailures, AFailedTaskAnswersInTheRowsStyle) {
  shell::testing::TempDir dir;
  // This app is given neither a DataDir nor a Db, so each command below passes decoding and then
  // fails in its task.
  auto t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  for (const char* cmd : {"checkpoint_maintain", "checkpoint_prepare_publish", "checkpoint_restore_bootstrap",
                          "sync_backfill_events", "sync_backfill_settle"}) {
    SCOPED_TRACE(cmd);
    // One object serves all five commands: it holds the arguments that any of them requires, and
    // the extra keys are ignored.
    const std::string reply =
        shell::testing::dispatch_shown(*t->app, cmd, R"({"blobKey":"k","events":[],"seqs":[]})");
    EXPECT_TRUE(reply.starts_with(std::string("error internal ") + cmd + " task failed: ")) << reply;
  }
  // These three answer with a fixed text that carries no cause, so the whole reply is compared.
  // Only checkpoint_mark_published needs the id.
  for (const char* cmd : {"checkpoint_list", "checkpoint_mark_published", "sync_backfill_status"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(shell::testing::dispatch_shown(*t->app, cmd, R"({"id":1})"),
              std::string("error internal ") + cmd + " storage task failed");
  }
}

}  // namespace
}  // namespace qm::commands
