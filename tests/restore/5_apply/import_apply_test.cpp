// The apply of a reviewed restore on a real library: what refuses it before anything is written, what
// rolls it back once files were placed (every file back by SHA-256, no marker, no journal, the database
// digest as before), the rollback that cannot finish and the write gate it leaves until the next start,
// and a cancel while it runs, also inside its own check of the row choices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <functional>
#include <string>

#include "db/database.h"
#include "restore/5_apply/apply_fixture.h"
#include "restore/3_check/row_candidate.h"
#include "restore/files/crash_points.h"
#include "support/failing_file_system.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

namespace fs = std::filesystem;
using testing::RestoreApplyFixture;
using testing_support::error_of;

// An action run once when the apply reaches the first named point that starts with `prefix` (the
// points of the file protocol double as the place where a test steps in).
struct ApplyPointAction {
  std::string prefix;
  std::function<void()> act;
  bool once = true;
};
ApplyPointAction* g_apply_point_action = nullptr;

void act_at_apply_point(std::string_view point) {
  if (g_apply_point_action == nullptr || !point.starts_with(g_apply_point_action->prefix)) return;
  const std::function<void()> act = g_apply_point_action->act;
  if (g_apply_point_action->once) g_apply_point_action = nullptr;
  act();
}

struct ScopedApplyPointAction {
  explicit ScopedApplyPointAction(ApplyPointAction& action) {
    g_apply_point_action = &action;
    set_restore_crash_hook(&act_at_apply_point);
  }
  ~ScopedApplyPointAction() {
    set_restore_crash_hook(nullptr);
    g_apply_point_action = nullptr;
  }
};

struct RestoreApply : RestoreApplyFixture {
  FailingFileSystem files;

  // Nothing of the restore is left: no marker, no journal, the task gone.
  void expect_nothing_left() {
    EXPECT_EQ(markers(), 0);
    EXPECT_TRUE(testing_support::no_restore_journal_left(data));
    EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
  }
  void cancel() { backup::cancel_backup_task(tasks, testing::kApplyOwner, testing::kApplyTask); }
  // The next start of the app: the database opened with the full restore's journal run first.
  db::OpenedDatabase restart() {
    db::OpenDatabaseHooks hooks;
    hooks.run_full_restore_journal = [](sql::Connection& conn, const db::DataDir& dir) {
      run_full_restore_journal(conn, dir.path());
    };
    return db::open_database(data, hooks);
  }
};

// ---- refusals before anything is written ----------------------------------------------------------------

struct ApplyRefusalCase {
  std::string name;
  std::function<void(RestoreApply&)> change;  // after the plan
  std::string message;                        // "backup/changed"
};

class RestoreApplyRefusals : public RestoreApply, public ::testing::WithParamInterface<ApplyRefusalCase> {};

TEST_P(RestoreApplyRefusals, WriteNothing) {
  plan_restore();
  const nlohmann::json request_json = request();
  GetParam().change(*this);
  const testing::LibraryState before = state();
  EXPECT_EQ(error_of([&] { (void)apply_with(request_json, files); }), CommandError::backup_changed(GetParam().message));
  EXPECT_EQ(state(), before);
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Apply, RestoreApplyRefusals,
    ::testing::Values(
        ApplyRefusalCase{"a setting written after the plan",
                    [](RestoreApply& f) {
                      f.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES('note.after-plan','1','2026-01-01')");
                    },
                    "target database changed after event merge planning"},
        ApplyRefusalCase{"a managed file changed after the plan",
                    [](RestoreApply& f) {
                      testing_support::write_text_file(f.data / "plugins" / "reader" / "extra.js", "export const x = 3;\n");
                    },
                    "target managed files changed after restore planning"}),
    [](const auto& info) { return testing_support::case_test_name(info.param.name); });

// ---- failures after the files were placed ---------------------------------------------------------------

struct ApplyRollbackCase {
  std::string name;
  std::function<void(RestoreApply&)> before_plan;  // after the divergence
  std::string point;                               // where the fault is set off
  std::function<void(RestoreApply&)> fault;
  std::string code;  // of the answer
};

class RestoreApplyRollback : public RestoreApply, public ::testing::WithParamInterface<ApplyRollbackCase> {};

TEST_P(RestoreApplyRollback, PutsEveryFileBack) {
  fill();
  back_up();
  diverge();
  if (GetParam().before_plan) GetParam().before_plan(*this);
  plan();
  const nlohmann::json request_json = request();
  const testing::LibraryState before = state();

  ApplyPointAction action{GetParam().point, [&] { GetParam().fault(*this); }};
  CommandError answer = testing_support::kNoError;
  {
    ScopedApplyPointAction scoped(action);
    answer = error_of([&] { (void)apply_with(request_json, files); });
  }
  EXPECT_EQ(answer.code, GetParam().code) << answer.display();
  EXPECT_EQ(state(), before);
  expect_nothing_left();
}

// The marker is the last write before the COMMIT; a trigger refusing it is a database failure after
// every file is in place.
void refuse_the_restore_marker(RestoreApply& f) {
  f.exec("CREATE TRIGGER refuse_marker BEFORE INSERT ON app_kv WHEN NEW.key LIKE 'quire-mark-backup-restore-accepted:%' "
         "BEGIN SELECT RAISE(ABORT, 'marker refused'); END");
}

INSTANTIATE_TEST_SUITE_P(
    Apply, RestoreApplyRollback,
    ::testing::Values(
        ApplyRollbackCase{"a file call failing once the first file is placed", {}, "after install 0",
                     [](RestoreApply& f) { f.files.fail_nth(ENOSPC, 1); }, "fs/no-space"},
        ApplyRollbackCase{"the marker refused by the database", &refuse_the_restore_marker, "(never)",
                          [](RestoreApply&) {}, "db/error"},
        ApplyRollbackCase{"a full disk while the journal is prepared", {}, "after 0.before",
                          [](RestoreApply& f) { f.files.fail_nth(ENOSPC, 1); }, "fs/no-space"},
        ApplyRollbackCase{"a cancel once the journal is ready", {}, "after ready.json",
                     [](RestoreApply& f) { f.cancel(); }, "backup/cancelled"},
        ApplyRollbackCase{"a cancel while the files are placed", {}, "after install 0",
                     [](RestoreApply& f) { f.cancel(); }, "backup/cancelled"}),
    [](const auto& info) { return testing_support::case_test_name(info.param.name); });

TEST_F(RestoreApply, APluginDataFailureAnswersItsErrorWithTheFilesUntouched) {
  fill();
  // The enabled plugins are a JSON array on both sides; the restore of a plugin without its program
  // must switch it off there.
  exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES('quire-mark-plugins-enabled','[]','2026-01-01')");
  back_up();
  diverge();
  plan();
  nlohmann::json request_json = request();
  request_json["programs"]["reader"] = {{"program", nullptr}, {"data", "source"}};
  request_json["programResults"].erase("reader");
  const testing::LibraryState before = state();
  EXPECT_EQ(error_of([&] { (void)apply_with(request_json, files); }),
            CommandError::backup_incomplete("Invalid restored plugin activation settings"));
  EXPECT_EQ(state(), before);
  expect_nothing_left();
}

// ---- a cleanup that cannot finish after the commit -------------------------------------------------------

TEST_F(RestoreApply, ACleanupFailingAfterTheCommitLeavesTheRestoreStandingForTheNextStart) {
  plan_restore();
  const nlohmann::json request_json = request();
  ApplyPointAction action{"after commit", [&] { files.fail(FileCall::Rename, EIO); }};
  RestoreSummary summary;
  {
    ScopedApplyPointAction scoped(action);
    summary = apply_with(request_json, files);
  }
  EXPECT_TRUE(summary.cleanup_pending);
  EXPECT_EQ(summary.files, 3u);
  EXPECT_EQ(markers(), 1) << "the marker stays with its journal";
  EXPECT_EQ(testing_support::read_restore_test_file(data / cover_path()), "cover bytes");
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);

  files.heal();
  const testing::LibraryState restored = state();
  db::OpenedDatabase restarted = restart();
  EXPECT_TRUE(testing_support::no_restore_journal_left(data));
  EXPECT_EQ(markers(), 0);
  EXPECT_EQ(state().files, restored.files) << "the restored files are kept";
}

// ---- a rollback that cannot finish -----------------------------------------------------------------------

TEST_F(RestoreApply, AFailedRollbackClosesTheWritesUntilTheNextStart) {
  fill();
  back_up();
  diverge();
  refuse_the_restore_marker(*this);
  plan();
  const nlohmann::json request_json = request();
  const testing::LibraryState before = state();

  // The recovery after the failure puts the files back, but cannot retire its journal.
  ApplyPointAction action{"before retire rename", [&] { files.fail(FileCall::Rename, EIO); }};
  CommandError answer = testing_support::kNoError;
  {
    ScopedApplyPointAction scoped(action);
    answer = error_of([&] { (void)apply_with(request_json, files); });
  }
  const std::string recovery_required =
      "error backup/recovery-required Backup file rollback must finish before normal app writes resume";
  EXPECT_EQ("error " + answer.code + " " + answer.message, recovery_required);
  EXPECT_FALSE(testing_support::no_restore_journal_left(data));
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);

  // Writes are refused and change nothing; reads answer.
  EXPECT_EQ(call("set_kv", R"({"key":"note.gated","value":"1"})"), recovery_required);
  EXPECT_EQ(call("get_kv", R"({"key":"note.gated"})"), "ok null");
  EXPECT_EQ(kv("quire-mark-plugins-enabled"), "(none)");
  EXPECT_EQ(state().digest, before.digest);

  // The next start finishes the rollback, and writes work again.
  files.heal();
  db::OpenedDatabase restarted = restart();
  EXPECT_TRUE(testing_support::no_restore_journal_left(data));
  EXPECT_EQ(markers(), 0);
  // (The open itself stamps the device's last start, so only the files are compared here.)
  EXPECT_EQ(state().files, before.files);
  restarted.connection.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES('note.after-start','1','2026-01-01')");
  EXPECT_EQ(read_restore_kv_value(restarted.connection, "note.after-start"), "1");
}

// ---- cancellation ----------------------------------------------------------------------------------------

TEST_F(RestoreApply, ACancelSentWhileItRunsAnswersNullAndRollsEverythingBack) {
  plan_restore();
  const nlohmann::json request_json = request();
  const testing::LibraryState before = state();
  std::string cancel_reply;
  const backup::ProgressSink progress = [&](const std::string& message) {
    EXPECT_EQ(message, "\"restoring\"");
    if (cancel_reply.empty()) cancel_reply = call("backup_import_cancel", args(""));
    return true;
  };
  EXPECT_EQ(error_of([&] { (void)apply_with(request_json, files, progress); }), backup::backup_task_cancelled());
  EXPECT_EQ(cancel_reply, "ok null");
  EXPECT_EQ(state(), before);
  expect_nothing_left();
}

// The choices were never checked, so the apply checks them itself first; a cancel while that check builds
// its candidate is the check's cancel, and the whole apply rolls back.
TEST_F(RestoreApply, ACancelDuringTheCandidateReCheckIsTheCheckCancelledAndRollsEverythingBack) {
  plan_restore();
  const nlohmann::json request_json = request();
  const testing::LibraryState before = state();
  const auto candidate_exists = [&] {
    if (!fs::exists(staging.root())) return false;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staging.root())) {
      if (entry.path().filename().string().starts_with(kRowCandidateDirPrefix)) return true;
    }
    return false;
  };
  every_checkpoint_reports = true;
  bool cancelled_in_check = false;
  const backup::ProgressSink progress = [&](const std::string&) {
    if (!cancelled_in_check && candidate_exists()) {
      cancelled_in_check = true;
      cancel();
    }
    return true;
  };
  EXPECT_EQ(error_of([&] { (void)apply_with(request_json, files, progress); }), row_check_cancelled_error());
  EXPECT_TRUE(cancelled_in_check);
  EXPECT_FALSE(candidate_exists());
  EXPECT_EQ(state(), before);
  expect_nothing_left();
}

}  // namespace
}  // namespace qm::restore
