// The structural check under faults: a cancel while it runs, a full disk, and a process killed in the
// middle of it followed by the next start's staging cleanup. No "row-candidate-" folder may outlive any
// of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/dispatch_table.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "support/row_check_fixture.h"
#include "restore/3_check/row_check.h"
#include "support/shell_test_support.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kRowCheckTaskId;
using testing::RowCheckFixture;

// Every "row-candidate-" folder in any stage under the staging root.
std::vector<fs::path> candidates_under(const fs::path& staging_root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("row-candidate-")) out.push_back(it->path());
  }
  return out;
}

// `count` orphaned messages in one statement.
std::string orphan_messages(int count) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count) +
         ") INSERT INTO ai_messages SELECT 'm'||i,'gone',i,'x' FROM n;";
}

TEST(RowCheckFaults, ACancelWhileTheCheckRunsEndsTheCheckAndTheTask) {
  testing_support::TempDir dir;
  shell::AppBuilder builder;
  builder.manage<backup::BackupTasks>();
  auto t = shell::testing::make_test_app(std::move(builder), dir.path());
  const auto& tasks = t->app->state<backup::BackupTasks>();
  RowCheckFixture f(tasks);
  // Enough orphans that recording them outlasts the time the test needs to see the candidate.
  f.library_sql(orphan_messages(100000));
  f.plan();
  const std::string revision = f.choose_all("target");

  shell::testing::ReplyCatcher reply;
  shell::InvokeRequest request = shell::testing::call(
      "backup_import_check_rows", {{"taskId", kRowCheckTaskId}, {"expectedRevision", revision}});
  request.responder = reply.responder();
  ASSERT_TRUE(app::dispatch_ipc_command(*t->app, request));
  while (f.candidate_dirs().empty() && reply.future.wait_for(0s) != std::future_status::ready) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(reply.future.wait_for(0s), std::future_status::ready) << "the check ended before it could be cancelled";
  backup::cancel_backup_task(tasks, "main", kRowCheckTaskId);
  const std::string shown = shell::testing::shown(reply.get());
  EXPECT_TRUE(shown == "error backup/cancelled Row constraint check cancelled" ||
              shown == "error backup/cancelled Backup task cancelled")
      << shown;
  EXPECT_TRUE(f.candidate_dirs().empty());
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
}

TEST(RowCheckFaults, AFullDiskFailsTheCheckAndKeepsNoCandidate) {
  testing_support::TempDir dir;
  const fs::path small = dir.path() / "small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "no tmpfs mount here";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  backup::BackupTasks tasks;
  {
    RowCheckFixture f(tasks, small / "backup-staging-v1");
    // A library of 1.2 MB: its snapshot fits beside the plan, a second copy does not.
    f.library_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30) "
                  "INSERT INTO books SELECT 'b'||i, printf('%.40000c','t'), 'epub' FROM n;");
    f.plan();
    const std::string revision = f.choose_all("target");
    const CommandError e =
        testing_support::error_of([&] { check_row_structure({tasks, "main", kRowCheckTaskId}, revision); });
    EXPECT_EQ(e.code, "fs/no-space") << e.message;
    EXPECT_TRUE(f.candidate_dirs().empty());
    EXPECT_EQ(f.stored_state(revision), std::nullopt);
    EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
  }
}

TEST(RowCheckFaults, AKilledCheckLeavesItsCandidateToTheNextStartsCleanup) {
  testing_support::TempDir dir;
  const fs::path staging = dir.path() / "backup-staging-v1";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The host: plans once, then checks again and again (each choice a new revision, so each check
    // builds a candidate) until it is killed. Its own files go under the test's folder too.
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    backup::BackupTasks tasks;
    RowCheckFixture f(tasks, staging);
    f.library_sql(orphan_messages(20000));
    f.plan();
    for (;;) {
      const std::string revision = f.choose_all("target");
      try {
        check_row_structure({tasks, "main", kRowCheckTaskId}, revision);
      } catch (...) {
        ::_exit(2);
      }
    }
  }
  while (candidates_under(staging).empty()) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the host ended on its own";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The next start: the stale stages go, and the candidate inside one with them.
  const backup::StagingCleanupReport report = backup::scan_backup_staging(backup::BackupStaging(staging));
  EXPECT_EQ(report.removed, 2u);
  EXPECT_EQ(report.active, 0u);
  EXPECT_TRUE(candidates_under(staging).empty());
}

}  // namespace
}  // namespace qm::restore
