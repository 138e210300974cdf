// Import commands that meet on one task while its step is really running, through the dispatch table as
// the page calls them: a review, a choice or a second check sent while the structural check runs is
// refused as busy and the check still ends normally; a cancel sent while a page is read ends the task,
// though the page was read to its end.
//
// The running step is held at a known point without any sleep: the test takes an exclusive lock on the
// task's "event-plan.sqlite", and a busy handler on the task's own connection to it reports the step's
// first wait for that lock and keeps the step there until the test lets it go (the lock is then free,
// so the step goes on as if nothing had happened).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatch_table.h"
#include "backup/backup_tasks.h"
#include "core/sqlite.h"
#include "restore/base/planned_restore.h"
#include "support/row_check_fixture.h"
#include "support/shell_test_support.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using restore::testing::kRowCheckTaskId;
using SlotView = backup::BackupTasks::SlotView;

// The exclusive lock of the test on a plan database and the busy handler that parks the task's step.
class PlanLockGate {
 public:
  PlanLockGate() = default;
  PlanLockGate(const PlanLockGate&) = delete;
  PlanLockGate& operator=(const PlanLockGate&) = delete;
  ~PlanLockGate() { release(); }

  // Installs the handler on the plan connection of the parked task (checked out and parked again).
  void install(const backup::BackupTasks& tasks) {
    backup::BackupTaskGuard running = backup::checkout_backup_task(
        {tasks, restore::testing::kRowCheckWindow, kRowCheckTaskId}, backup::BackupTaskPhase::ImportPlanned);
    backup::BackupTaskState state = std::move(*running.take_state());
    sqlite3_busy_handler(state.contents_as<restore::PlannedRestore>().plan.handle(), &PlanLockGate::on_busy, this);
    backup::park_backup_task(std::move(running), std::move(state));
  }

  // Locks `plan` exclusively; the next step to wait for it stops in the handler.
  void hold(const std::filesystem::path& plan) {
    reached_ = std::promise<void>();
    opened_ = std::promise<void>();
    open_ = opened_.get_future().share();
    stopped_ = false;
    lock_.emplace(sql::Connection::open(plan.string(), SQLITE_OPEN_READWRITE));
    lock_->exec("BEGIN EXCLUSIVE");
  }
  // Whether a step is waiting for the lock (it is then inside its work, the task checked out).
  bool step_waits() { return reached_.get_future().wait_for(30s) == std::future_status::ready; }
  // Frees the lock, then lets the waiting step go on.
  void release() {
    if (!lock_) return;
    lock_->exec("ROLLBACK");
    lock_.reset();
    opened_.set_value();
  }

 private:
  // The step's thread: the first wait of a hold stops until the release, whose lock is then gone; any
  // other wait gives up at once.
  static int on_busy(void* self, int /*attempts*/) {
    auto& gate = *static_cast<PlanLockGate*>(self);
    if (std::exchange(gate.stopped_, true)) return 0;
    const std::shared_future<void> open = gate.open_;
    gate.reached_.set_value();
    open.wait();
    return 1;
  }

  std::optional<sql::Connection> lock_;
  std::promise<void> reached_;
  std::promise<void> opened_;
  std::shared_future<void> open_;
  bool stopped_ = true;
};

struct BackupImportOverlap : ::testing::Test {
  // Declared first, so that it outlives the task whose connection calls it.
  PlanLockGate gate;
  testing_support::TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t = [this] {
    shell::AppBuilder builder;
    builder.manage<backup::BackupTasks>();
    return shell::testing::make_test_app(std::move(builder), dir.path());
  }();
  const backup::BackupTasks& tasks = t->app->state<backup::BackupTasks>();
  restore::testing::RowCheckFixture f{tasks};

  // A step stopped by a failed expectation must not keep the application's threads at its end.
  ~BackupImportOverlap() override { gate.release(); }

  // Plans the restore and arms the gate on the parked task.
  std::string plan() {
    const std::string revision = f.plan();
    gate.install(tasks);
    return revision;
  }
  // Sends a call without waiting for its reply.
  shell::testing::ReplyCatcher send(std::string cmd, const Json& args) {
    shell::testing::ReplyCatcher reply;
    shell::InvokeRequest request = shell::testing::call(std::move(cmd), args);
    request.responder = reply.responder();
    EXPECT_TRUE(dispatch_ipc_command(*t->app, request));
    return reply;
  }
  static std::string shown(const shell::testing::ReplyCatcher& reply) {
    if (reply.future.wait_for(30s) != std::future_status::ready) return "no reply";
    return shell::testing::shown(reply.get());
  }
  std::string call(std::string cmd, const Json& args) { return shown(send(std::move(cmd), args)); }
  static Json review(const Json& query) { return {{"taskId", kRowCheckTaskId}, {"query", query}}; }
  static Json rows_query() { return {{"kind", "rows"}, {"table", "books"}, {"limit", 10}}; }
};

TEST_F(BackupImportOverlap, AStepOfTheTaskSentWhileTheRowCheckRunsIsBusyAndTheCheckEndsNormally) {
  f.library_sql("INSERT INTO books VALUES ('b1','Old title','epub');"
                "INSERT INTO ai_messages VALUES ('m0','gone',1,'orphan in the library');");
  f.source_sql("INSERT INTO books VALUES ('b1','New title','epub'),('b2','Second','epub');"
               "INSERT INTO ai_messages VALUES ('m0','gone',1,'orphan in the library');");
  plan();
  const std::string revision = f.choose_all("source");
  const Json check_args{{"taskId", kRowCheckTaskId}, {"expectedRevision", revision}};

  gate.hold(f.event_plan());
  const shell::testing::ReplyCatcher check = send("backup_import_check_rows", check_args);
  ASSERT_TRUE(gate.step_waits());
  EXPECT_EQ(tasks.slot_view(), SlotView::Running);

  const std::string busy = "error backup/busy Backup task is still running";
  const struct {
    std::string cmd;
    Json args;
  } meanwhile[] = {
      {"backup_import_review", review({{"kind", "rowDecisions"}})},
      {"backup_import_review", review({{"kind", "rowIssues"}, {"expectedRevision", revision}, {"limit", 10}})},
      {"backup_import_review", review(rows_query())},
      {"backup_import_choose_rows",
       {{"taskId", kRowCheckTaskId}, {"request", {{"expectedRevision", revision}, {"edits", Json::array()}}}}},
      {"backup_import_check_rows", check_args},
  };
  for (const auto& c : meanwhile) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.cmd, c.args), busy);
  }
  // Still held: the refusals did not wait for the check, nor did they end or park its task.
  EXPECT_EQ(check.future.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(tasks.slot_view(), SlotView::Running);

  gate.release();
  EXPECT_EQ(shown(check), "ok {\"revision\":\"" + revision +
                              "\",\"selectedSourceRows\":2,\"issues\":1,\"constraintsPassed\":false}");
  EXPECT_EQ(tasks.slot_view(), SlotView::Parked);

  // The next review finds the task parked and shows what the check found.
  const std::int64_t m0 = f.entry_id("ai_messages", std::string("m0"));
  EXPECT_EQ(call("backup_import_review", review({{"kind", "rowIssues"}, {"expectedRevision", revision}, {"limit", 10}})),
            "ok {\"kind\":\"rowIssues\",\"revision\":\"" + revision +
                "\",\"entries\":[{\"id\":1,\"kind\":\"conversation\",\"table\":\"ai_messages\",\"entryId\":" +
                std::to_string(m0) + ",\"relatedTable\":\"ai_conversations\"}],\"nextAfter\":null}");
}

TEST_F(BackupImportOverlap, ACancelSentWhileAPageIsReadEndsTheTaskThoughThePageWasComplete) {
  f.library_sql("INSERT INTO books VALUES ('b1','Old title','epub');");
  f.source_sql("INSERT INTO books VALUES ('b1','New title','epub'),('b2','Second','epub');");
  plan();

  // Stopped at the same point without a cancel, the page is read to its end and answered.
  gate.hold(f.event_plan());
  const shell::testing::ReplyCatcher whole = send("backup_import_review", review(rows_query()));
  ASSERT_TRUE(gate.step_waits());
  gate.release();
  const std::string page = shown(whole);
  ASSERT_TRUE(page.starts_with("ok {\"kind\":\"rows\",")) << page;
  EXPECT_EQ(Json::parse(page.substr(3))["entries"].size(), 2u);
  EXPECT_EQ(tasks.slot_view(), SlotView::Parked);

  gate.hold(f.event_plan());
  const shell::testing::ReplyCatcher cancelled = send("backup_import_review", review(rows_query()));
  ASSERT_TRUE(gate.step_waits());
  // The cancel is answered at once; the page holds its task until it has read it.
  EXPECT_EQ(call("backup_import_cancel", {{"taskId", kRowCheckTaskId}}), "ok null");
  EXPECT_EQ(cancelled.future.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(tasks.slot_view(), SlotView::Running);
  gate.release();
  EXPECT_EQ(shown(cancelled), "error backup/cancelled Backup task cancelled");
  EXPECT_EQ(tasks.slot_view(), SlotView::Empty);
  EXPECT_EQ(call("backup_import_review", review(rows_query())), "error backup/changed Backup task is no longer available");
}

}  // namespace
}  // namespace qm::app
