// The "backup_import_plan" row through the dispatch table: the page's channel gets the phases, the reply
// is the summary, and without the shipped plugins nothing is locked and the task stays as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "commands/plugin_protocol.h"
#include "plugins/bundled_plugins.h"
#include "support/opened_backup_fixture.h"
#include "support/storage_test_app.h"

namespace qm::shell::testing {
namespace {

namespace fs = std::filesystem;

// Used both to park the backup and to ask for its plan; the two must agree for the command to find
// the task.
constexpr std::string_view kTask = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The app and its data folder come first, because the task slot and the staging root are
// references into what that app manages and are initialised from it.
struct PlanCommand : ::testing::Test {
  StorageTestApp s;
  const backup::BackupTasks& tasks = s.app.manage<backup::BackupTasks>();
  const backup::BackupStaging& staging = s.app.manage<backup::BackupStaging>(s.data_dir.path() / "backup-staging-v1");

  // Stages a backup of the app's own database together with the plugins in `shipped`, then moves
  // it into the task slot as an opened backup. The parking happens after the database callback has
  // returned.
  void park_backup(const fs::path& shipped) {
    restore::testing::StagedBackup staged = s.db.with([&](sql::Connection& conn) {
      return restore::testing::stage_library_backup(conn, s.data_dir.path(), {shipped, true}, staging);
    });
    restore::testing::park_opened_backup(tasks, "main", kTask, std::move(staged));
  }
  std::string plan() {
    // The 7 in the channel is the callback id under which the progress messages reach the page,
    // and the phase check filters on it.
    return s.call("backup_import_plan", R"({"taskId":")" + std::string(kTask) + R"(","progress":"__CHANNEL__:7"})");
  }
};

TEST_F(PlanCommand, AnswersTheSummaryAndSendsThePhases) {
  park_backup(commands::shipped_plugins_dir(s.app));
  const std::string reply = plan();
  ASSERT_TRUE(reply.starts_with("ok ")) << reply;
  const nlohmann::ordered_json summary = nlohmann::ordered_json::parse(reply.substr(3));
  std::vector<std::string> keys;
  for (const auto& [key, _] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "newEvents", "existingEvents", "conflictingEvents", "tables",
                                            "files", "pluginPrograms"}));
  EXPECT_EQ(summary["taskId"], kTask);
  // The backup was staged from the same database it is now compared with, so it holds no event
  // that is new.
  EXPECT_EQ(summary["newEvents"], 0);
  EXPECT_EQ(summary["pluginPrograms"], 6) << "the shipped plugins";
  std::vector<std::string> table_keys;
  for (const auto& [key, _] : summary["tables"]["collections"].items()) table_keys.push_back(key);
  EXPECT_EQ(table_keys, (std::vector<std::string>{"sourceRows", "targetRows", "comparisons", "generatedOnly"}));
  std::vector<std::string> phases;
  for (const auto& call : s.t->host.page_callbacks()) {
    if (call.callback_id != 7) continue;
    const std::string message = nlohmann::json::parse(call.argument)["message"].get<std::string>();
    // Keeps the first sight of each message, so repeated reports do not matter but the order of
    // phases does: comparingRows, comparingRows, comparingFiles gives two entries.
    if (std::find(phases.begin(), phases.end(), message) == phases.end()) phases.push_back(message);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"comparingEvents", "comparingRows", "comparingFiles", "preparingReview"}));
  // The first plan moved the task out of its opened phase, so a second is refused, while the slot
  // still reads Parked.
  EXPECT_EQ(plan(), "error backup/changed Backup task is in another phase");
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
}

TEST_F(PlanCommand, WithoutTheShippedPluginsTheTaskIsNotTouched) {
  // The shipped plugins are written below the application data folder; a file there stops them.
  const fs::path app_data = s.app.paths().app_data_dir();
  // Creates the parent alone, so that the data folder's own path is free to become a regular file,
  // below which no directory can be made.
  fs::create_directories(app_data.parent_path());
  std::ofstream(app_data) << "not a folder";
  // The backup itself carries a copy of the shipped plugins made elsewhere.
  const fs::path elsewhere = s.dir.path() / "elsewhere";
  // The lambda runs at once and yields the folder of the extracted plugins. Extracting them
  // elsewhere keeps the backup complete, so the error below comes from the app's own plugins being
  // unavailable.
  park_backup([&] {
    fs::create_directories(elsewhere);
    return *plugins::extract_bundled_plugins(elsewhere, "test-version", plugins::embedded_bundled_plugins());
  }());
  EXPECT_EQ(plan(), "error backup/incomplete runtime bundled programs are unavailable");
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked) << "still opened, ready for another plan";
}

}  // namespace
}  // namespace qm::shell::testing
