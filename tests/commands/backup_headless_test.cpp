/*
 * Sends backup commands to a headless host and checks its replies, then checks rows of the command
 * table. The first two tests talk to the fixture's host; the wipe test also opens the staging root
 * under that host's data folder from the test's own code, so it can hold or drop a stage while the
 * host wipes. The last test needs no fixture, since it reads the rows through find_command.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/dispatch_table.h"
#include "backup/backup_staging.h"
#include "support/headless_peer.h"

namespace qm::shell::testing {
namespace {

namespace fs = std::filesystem;

using BackupHeadless = HeadlessPeerTest;

TEST_F(BackupHeadless, ACancelOfNoTaskAnswersNull) {
  EXPECT_EQ(host.call("backup_import_cancel", {{"taskId", "0f8fad5b-d9cb-469f-a165-70867728950e"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("backup_export_cancel", {{"taskId", "not even a uuid"}}), ok_reply(nullptr));
  // An id that matches no task is a normal null answer, but an absent taskId is an error whose
  // text must name the field.
  const nlohmann::json missing = host.call("backup_import_cancel", nlohmann::json::object());
  EXPECT_TRUE(missing.at("error").is_string()) << missing;
  EXPECT_NE(error_text(missing).find("taskId"), std::string::npos) << missing;
}

// The wipe removes what no task holds any more (a decrypted database among it) and keeps a live stage.
TEST_F(BackupHeadless, TheDataWipeRemovesIdleStagesAndKeepsHeldOnes) {
  ASSERT_EQ(host.call("local_device_get").count("ok"), 1u);
  const fs::path root = data_dir() / "backup-staging-v1";
  const backup::BackupStaging staging(root);
  std::optional<backup::BackupStage> idle(backup::create_backup_stage(staging));
  const fs::path idle_dir = idle->directory();
  // A stage whose holder ended without removing it: the lease closes, the directory stays.
  {
    // The registry lock is held across the reset, so the stage goes away while its directory
    // stays; the block ends before the next stage is created and the wipe runs.
    const sql::Connection held = backup::lock_staging_registry(root);
    idle.reset();
  }
  std::ofstream(idle_dir / "database.sqlite") << "decrypted";
  // Stays in scope to the end of the test, so its lease is still held during the wipe.
  const backup::BackupStage live = backup::create_backup_stage(staging);

  EXPECT_EQ(host.call("wipe_all_data"), ok_reply(nullptr));
  EXPECT_FALSE(fs::exists(idle_dir));
  EXPECT_TRUE(fs::exists(live.directory() / ".lease.sqlite"));
}

TEST(BackupCommandRows, TheStepsThatNeverTakeTheDatabaseRunBesideTheQueue) {
  const std::string_view kBeside[] = {"backup_export_write",       "backup_import_open",
                                      "backup_export_cancel",      "backup_import_cancel",
                                      "backup_import_review",      "backup_import_choose_rows",
                                      "backup_import_check_rows",  "backup_import_stage_storage"};
  const std::string_view kQueued[] = {"backup_export_capture", "backup_export_sources", "backup_import_plan",
                                      "backup_import_stage_program", "backup_import_apply",
                                      "backup_close_reading_sessions"};
  for (std::string_view name : kBeside) {
    SCOPED_TRACE(name);
    const commands::CommandSpec* row = app::find_command(name);
    ASSERT_NE(row, nullptr);
    // Style alone does not decide queueing: these rows use the storage executor and still take no
    // storage place.
    EXPECT_EQ(row->style, commands::FailureStyle::StorageExecutor);
    EXPECT_FALSE(row->takes_storage_place());
  }
  for (std::string_view name : kQueued) {
    SCOPED_TRACE(name);
    const commands::CommandSpec* row = app::find_command(name);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->takes_storage_place());
  }
}

}  // namespace
}  // namespace qm::shell::testing
