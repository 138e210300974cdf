// What stops a plan, and what a stopped plan leaves: the task ended with both stages removed, except for
// a plan of a task in another phase, which leaves it parked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backup/capture_fixtures.h"
#include "restore/1_plan/import_plan.h"
#include "restore/1_plan/plan_fixture.h"

namespace qm::restore::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

// Counts the entries named "stage-" under the staging root; any other entry there is left out. A
// root that was never created counts as zero, and the check comes first because iterating a
// missing directory would throw.
std::size_t stages_of(const PlanLibrary& library) {
  std::size_t n = 0;
  if (!fs::exists(library.staging.root())) return 0;
  for (const auto& e : fs::directory_iterator(library.staging.root()))
    if (e.path().filename().string().starts_with("stage-")) ++n;
  return n;
}

// Tells whether some directory under the staging root already holds target.sqlite, which the
// cancel test takes as the sign that the snapshot copy has begun. The root must exist when this is
// called, since the iterator throws otherwise.
bool target_snapshot_started(const PlanLibrary& library) {
  for (const auto& e : fs::directory_iterator(library.staging.root()))
    if (fs::exists(e.path() / "target.sqlite")) return true;
  return false;
}

// Changes the database from another process, so the change does not pass through the live
// connection. The command goes through the shell with the path in single quotes and the SQL in
// double quotes, so neither may contain its own kind of quote. A failed ASSERT returns from this
// helper but does not stop the caller.
void run_sqlite3(const fs::path& database, const std::string& sql) {
  const std::string command = "sqlite3 '" + database.string() + "' \"" + sql + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The registry's clock moves on a second at every reading, so that every checkpoint reports.
backup::TaskClock racing_clock() {
  // The time sits behind a shared pointer so that copies of the lambda advance one common clock
  // instead of each restarting its own.
  auto now = std::make_shared<backup::TaskClockPoint>();
  return [now] { return *now += std::chrono::seconds(1); };
}

// Tests on this fixture start with a filled library. The table test below does not use it, because
// it needs a new library for every row.
struct PlanRefusals : PlanFixture {
  void SetUp() override { library.fill(); }
};

// Each row makes one change that must stop the plan, then checks the exact error and that nothing
// is left behind: an empty slot, no stage directory and no open transaction on the live
// connection.
TEST(PlanRefusalTable, RefusalsEndTheTaskAndRemoveBothStages) {
  struct Case {
    const char* rule;
    std::function<void(PlanHarness&, StagedBackup&)> arrange;  // before the park
    // Runs once the backup is staged and parked, so what it writes to the library is missing from
    // the backup. It can also set a hook that strikes later, during the plan.
    std::function<void(PlanHarness&)> after_park;
    CommandError error;
  } cases[] = {
      {"a live pending reading session", {},
       [](PlanHarness& f) {
         // The row goes in after the capture, so the backup is taken without a pending session and
         // the refusal comes from the plan.
         f.library.live.exec("INSERT INTO reading_sessions_pending(book_id,local_day,local_hour,ms,started_at,last_at) "
                             "VALUES ('b1','2024-01-01',9,1000,1,2)");
       },
       CommandError("backup/incomplete", "close pending reading sessions before backup capture or merge planning")},
      {"a live plugin update journal row", {},
       [](PlanHarness& f) {
         f.library.live.exec("INSERT INTO plugin_update_journal(update_id,plugin_id,baseline_json,phase) "
                             "VALUES ('u1','reader','{}','prepared')");
       },
       CommandError("plugin/recovery-required", "plugin update must settle before restore row planning")},
      {"a live inline blob", {},
       [](PlanHarness& f) {
         f.library.live.exec("CREATE TABLE blobs(key TEXT PRIMARY KEY, data BLOB NOT NULL); INSERT INTO blobs VALUES ('k', x'00')");
       },
       CommandError("backup/incomplete", "inline blobs must be migrated before row planning")},
      {"a live column added with sqlite3", {},
       [](PlanHarness& f) { run_sqlite3(f.library.data / "quire-mark.db", "ALTER TABLE collections ADD COLUMN extra TEXT"); },
       CommandError("backup/incomplete", "source and target row shapes differ")},
      {"blob files one letter case apart, one per side",
       [](PlanHarness&, StagedBackup& staged) { staged.put("blobs/X1", "backup"); },
       [](PlanHarness& f) { f.library.put_blob("x1", "live"); },
       CommandError("backup/incomplete", "source and target file paths alias on a portable filesystem")},
      {"a setting written through the live connection when a phase begins", {},
       [](PlanHarness& f) {
         // The hook runs inside the progress callback, so the write lands between two phases:
         // events are already compared, rows are not. Messages are JSON strings, which is why the
         // compared text includes its quotes.
         f.on_message = [&f](const std::string& m) {
           if (m == "\"comparingRows\"")
             f.library.live.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('written','1','t')");
         };
       },
       CommandError("backup/changed", "target database changed after event merge planning")},
      {"a live blob file added when a phase begins", {},
       [](PlanHarness& f) {
         // By this message the file comparison is over, so the new file can be noticed only by a
         // later look at the managed files. The temporary stream closes at the end of the
         // statement, so the file is complete before the plan goes on.
         f.on_message = [&f](const std::string& m) {
           if (m == "\"preparingReview\"") std::ofstream(f.library.data / "blobs" / "late") << "late";
         };
       },
       CommandError("backup/changed", "target managed files changed after restore planning")},
      {"a staged member altered after the open", {},
       [](PlanHarness& f) {
         // No plan has run yet, so the first "stage-" directory found is the one of the opened
         // backup.
         const fs::path stage = [&] {
           for (const auto& e : fs::directory_iterator(f.library.staging.root()))
             if (e.path().filename().string().starts_with("stage-")) return e.path();
           return fs::path();
         }();
         std::ofstream(stage / "plugins" / "reader" / "main.js", std::ios::trunc) << "export {}!\n";
       },
       CommandError("backup/changed", "backup member content changed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A new harness per row keeps the damage done by one case out of the next.
    PlanHarness f;
    f.library.fill();
    StagedBackup staged = f.library.stage_backup();
    // The staged backup must be altered before the park, which takes it over by move. Rows that
    // leave a function empty skip that step.
    if (c.arrange) c.arrange(f, staged);
    f.park(std::move(staged));
    if (c.after_park) c.after_park(f);
    EXPECT_EQ(error_of([&] { f.plan(); }), c.error);
    EXPECT_EQ(f.tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
    EXPECT_EQ(stages_of(f.library), 0u);
    EXPECT_FALSE(f.library.live.in_transaction());
  }
}

// The first plan moves the task on to its planned state, so the second is refused. The refusal
// must not cost the user the finished plan: the task stays parked and both stages, the opened
// backup's and the plan's, remain.
TEST_F(PlanRefusals, ASecondPlanFindsTheTaskInAnotherPhase) {
  park(library.stage_backup());
  plan();
  EXPECT_EQ(error_of([&] { plan(); }), CommandError("backup/changed", "Backup task is in another phase"));
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
  EXPECT_EQ(stages_of(library), 2u);
}

TEST_F(PlanRefusals, ACancelDuringTheSnapshotCopyEndsTheTask) {
  // A registry of its own is needed here for the racing clock; with a report at every checkpoint
  // the sink gets called while the copy is still running.
  backup::BackupTasks racing(racing_clock());
  park_opened_backup(racing, kPlanOwner, kPlanTask, library.stage_backup());
  std::atomic<bool> cancelled = false;
  const backup::ProgressSink sink = [&](const std::string&) {
    // The flag is tested first, so after the cancel the sink neither cancels again nor walks a
    // staging root that is being cleared.
    if (!cancelled && target_snapshot_started(library)) {
      backup::cancel_backup_task(racing, kPlanOwner, kPlanTask);
      cancelled = true;
    }
    // The sink keeps answering true, so the stop can come only from the cancel and not from a
    // closed channel.
    return true;
  };
  EXPECT_EQ(error_of([&] {
              stage_backup_restore({racing, kPlanOwner, kPlanTask}, library.live, library.data, library.shipped,
                                   library.staging, sink);
            }),
            CommandError("backup/cancelled", "Backup task cancelled"));
  EXPECT_TRUE(cancelled) << "the cancel came while target.sqlite was being written";
  EXPECT_EQ(racing.slot_view(), backup::BackupTasks::SlotView::Empty);
  EXPECT_EQ(stages_of(library), 0u);
}

TEST_F(PlanRefusals, AClosedProgressChannelStopsThePlan) {
  park(library.stage_backup());
  // A sink that answers false stands for a receiver that has gone away. The plan treats it like a
  // cancel, with the same error and an emptied slot.
  const backup::ProgressSink closed = [](const std::string&) { return false; };
  EXPECT_EQ(error_of([&] {
              stage_backup_restore({tasks, kPlanOwner, kPlanTask}, library.live, library.data, library.shipped,
                                   library.staging, closed);
            }),
            CommandError("backup/cancelled", "Backup task cancelled"));
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
}

}  // namespace
}  // namespace qm::restore::testing
