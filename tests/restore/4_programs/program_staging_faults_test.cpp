// Program staging with each of its file-system calls failed in turn, as a full disk or a failing device
// would: every failure answers that mapped file error, leaves the stage made before it the only candidate
// folder and the one its storage requests reach, and keeps the task parked for the next attempt, which
// then succeeds.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/transaction.h"
#include "plugins/plugin_ids.h"
#include "restore/4_programs/program_staging.h"
#include "restore/4_programs/program_staging_fixture.h"
#include "support/failing_file_system.h"
#include "support/test_support.h"

namespace qm::restore::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::kNoError;

struct ProgramStageFaults : ProgramStageFixture {
  void SetUp() override {
    staged("plugins/notes/manifest.json", plugin_manifest("notes", 2));
    staged("plugins/notes/main.js", "export default 'notes';");
    staged("plugins/notes/lib/util.js", "export const x = 1;");
    plugin_kv(source(), "notes", "theme", R"({"mode": "dark"})");
    park_plan();
    with_parked_plan([&](PlannedRestore& plan) {
      const ProgramTreeComparison& tree = plan.programs.at(0);
      request.choices["notes"] = {ProgramRef{Side::source, tree.root, tree.source->digest}, Side::source};
    });
  }

  // Staging as the command runs it: inside a read transaction of the live library it never commits.
  ProgramStorage stage(FileSystem& disk) {
    return live([&](sql::Connection& conn) {
      return sql::in_rolled_back_transaction(
          conn, [&] { return stage_backup_programs({tasks, "main", kStageTaskId}, live_dir, conn, request, disk); });
    });
  }
  std::string theme_of(const std::string& token) {
    return run_program_stage_storage({tasks, "main", kStageTaskId}, token, plugin_data::StageKvGet{"theme"});
  }
  std::vector<std::string> candidates() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(live_dir / plugins::kPluginsDirName / plugins::kCandidatesDirName))
      names.push_back(entry.path().filename().string());
    return names;
  }

  ProgramStageRequest request{"notes", {}, true};
};

TEST_F(ProgramStageFaults, AFailedFileCallLeavesTheEarlierStageAndTheTask) {
  FailingFileSystem counting;
  ProgramStorage earlier = stage(counting);
  for (const FileCall call : {FileCall::MakeDirectory, FileCall::Open, FileCall::Read, FileCall::Write})
    EXPECT_GT(counting.calls(call), 0) << static_cast<int>(call);
  std::vector<std::string> earlier_folder = candidates();
  ASSERT_EQ(earlier_folder.size(), 1u);
  const std::string theme = theme_of(earlier.token);

  for (const int err : {EIO, ENOSPC}) {
    int failures = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "errno " << err << ", call " << n);
      FailingFileSystem disk;
      disk.fail_nth(err, n);
      std::optional<ProgramStorage> staged;
      const CommandError error = error_of([&] { staged = stage(disk); });
      if (!disk.failed()) {
        // Past the last call: the staging succeeds and replaces the earlier stage.
        ASSERT_EQ(error, kNoError);
        EXPECT_NE(candidates(), earlier_folder);
        EXPECT_EQ(candidates().size(), 1u);
        earlier = std::move(*staged);
        earlier_folder = candidates();
        break;
      }
      ++failures;
      EXPECT_EQ(error, err == ENOSPC ? CommandError::fs_no_space("No space left on device (os error 28)")
                                     : CommandError::internal("Input/output error (os error 5)"));
      EXPECT_EQ(candidates(), earlier_folder);
      EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
      EXPECT_EQ(theme_of(earlier.token), theme);
      EXPECT_FALSE(live([](sql::Connection& conn) { return conn.in_transaction(); }));
    }
    EXPECT_GT(failures, 10);  // the stage folder and one more, and each file's opens, reads and writes
  }
}

}  // namespace
}  // namespace qm::restore::testing
