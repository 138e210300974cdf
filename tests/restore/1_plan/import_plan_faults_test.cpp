// A plan only reads the library: killed in any phase it leaves the database and the managed files as they
// were, and the next start's staging scan removes both stages. A full disk in a stage ends the task with
// "fs/no-space" and leaves no stage.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "restore/base/target_digest.h"
#include "core/sha256.h"
#include "restore/1_plan/import_plan.h"
#include "restore/1_plan/plan_fixture.h"
#include "support/failing_file_system.h"

namespace qm::restore::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

// Every file of the data directory outside the staging root, with its digest.
std::map<std::string, std::string> managed_files(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string rel = fs::relative(e.path(), data).string();
    if (rel.starts_with("backup-staging-v1") || rel.starts_with("quire-mark.db") || !e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[rel] = sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

std::string database_digest(const fs::path& data) {
  auto conn = sql::Connection::open((data / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
  return digest_target_database(conn, [] {});
}

TEST(PlanFaults, AKilledPlanLeavesTheLibraryAndItsNextStartRemovesTheStages) {
  for (const std::string phase : {"\"comparingEvents\"", "\"comparingRows\"", "\"comparingFiles\"", "\"preparingReview\""}) {
    SCOPED_TRACE(phase);
    testing_support::TempDir dir;
    const fs::path data = dir.path() / "appdata";
    {
      PlanLibrary library(data);
      library.fill();
    }
    const auto files_before = managed_files(data);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child plans and dies as a crash would, the moment the phase begins.
      PlanHarness h(data);
      // The digest as this start left the library, before the plan begins.
      std::ofstream(dir.path() / "digest") << digest_target_database(h.library.live, [] {});
      h.park(h.library.stage_backup());
      h.on_message = [&](const std::string& m) {
        if (m == phase) ::raise(SIGKILL);
      };
      try {
        h.plan();
      } catch (...) {
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::ifstream digest_file(dir.path() / "digest");
    const std::string digest_before((std::istreambuf_iterator<char>(digest_file)), {});
    EXPECT_EQ(database_digest(data), digest_before);
    EXPECT_EQ(managed_files(data), files_before);
    const backup::BackupStaging staging(data / "backup-staging-v1");
    const backup::StagingCleanupReport report = backup::scan_backup_staging(staging);
    EXPECT_EQ(report.removed, phase == "\"comparingEvents\"" ? 1u : 2u) << "the opened stage, and the plan's once made";
    EXPECT_EQ(report.failed, 0u);
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(staging.root())) left += e.path().filename().string().starts_with("stage-");
    EXPECT_EQ(left, 0u);
  }
}

TEST_F(PlanFixture, AFullDiskInTheStageEndsTheTask) {
  library.fill();
  park(library.stage_backup());
  FailingFileSystem disk;
  const backup::BackupStaging full(library.staging.root(), disk);
  // Which directory creation of a new stage a full disk refuses: the first one that is not passed over
  // as already there (the root and ".control" are).
  int refused_at = 0;
  for (int k = 1; k < 64 && refused_at == 0; ++k) {
    disk.fail(FileCall::MakeDirectory, ENOSPC, k);
    if (error_of([&] { backup::create_backup_stage(full); }).code == "fs/no-space") refused_at = k;
  }
  ASSERT_GT(refused_at, 0);
  disk.fail(FileCall::MakeDirectory, ENOSPC, refused_at);
  const CommandError error = error_of([&] {
    stage_backup_restore({tasks, kPlanOwner, kPlanTask}, library.live, library.data, library.shipped, full, sink());
  });
  EXPECT_EQ(error.code, "fs/no-space") << error.message;
  EXPECT_TRUE(disk.failed());
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(library.staging.root())) left += e.path().filename().string().starts_with("stage-");
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(library.live.in_transaction());
  backup::cancel_backup_task(tasks, kPlanOwner, kPlanTask);  // nothing may outlive `disk`
}

}  // namespace
}  // namespace qm::restore::testing
