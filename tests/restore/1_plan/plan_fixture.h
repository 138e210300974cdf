// The planning tests' library: a real database in a temporary data directory with the shipped plugins
// written as the plugin host writes them, filled with events, a blob, a secret and an installed plugin;
// the task registry and the staging root; a recording progress sink; and the backup of the library (or
// of another) parked as the opened task the plan takes.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/backup_progress.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "backup/bundled_programs.h"
#include "db/database.h"
#include "restore/base/plan_side_databases.h"
#include "restore/base/planned_restore.h"
#include "support/opened_backup_fixture.h"
#include "support/test_support.h"

namespace qm::restore::testing {

inline constexpr std::string_view kPlanOwner = "main";
inline constexpr std::string_view kPlanTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kOtherTask = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Three collections through the event log, the blob "cover:b1" ("cover bytes" of `cover_mime`), an AI key
// secret and the installed plugin "reader".
void fill_reader_library(sql::Connection& conn, const std::filesystem::path& data, std::string_view cover_mime);

struct PlanLibrary {
  testing_support::TempDir dir;
  std::filesystem::path data;  // the data directory: `data_dir`, or one in `dir`
  db::OpenedDatabase opened;
  sql::Connection& live = opened.connection;
  std::filesystem::path shipped;
  backup::BackupStaging staging;

  explicit PlanLibrary(std::filesystem::path data_dir = {});
  backup::BundledProgramSource shipped_source() const { return {shipped, true}; }
  // `fill_reader_library` on this library.
  void fill();
  void put_blob(std::string_view key, std::string_view bytes);
  StagedBackup stage_backup() { return stage_library_backup(live, data, shipped_source(), staging); }
};

// The library, the registry and the channel of one plan.
struct PlanHarness {
  PlanHarness() = default;
  explicit PlanHarness(std::filesystem::path data_dir) : library(std::move(data_dir)) {}

  PlanLibrary library;
  backup::BackupTasks tasks;
  std::vector<std::string> messages;  // what the progress sink received
  // Runs on every message before it is recorded; may throw or act on the library.
  std::function<void(const std::string&)> on_message;

  void park(StagedBackup staged, std::string_view task = kPlanTask) {
    park_opened_backup(tasks, kPlanOwner, task, std::move(staged));
  }
  backup::ProgressSink sink() {
    return [this](const std::string& message) {
      if (on_message) on_message(message);
      messages.push_back(message);
      return true;
    };
  }
  ImportPlanSummary plan(PlanLibrary& target, std::string_view task = kPlanTask);
  ImportPlanSummary plan(std::string_view task = kPlanTask) { return plan(library, task); }
  // The phases in the order they first appeared on the channel.
  std::vector<std::string> first_phases() const;
  // Takes the planned task out (which ends it) and runs `f` on its record.
  void with_planned(const std::function<void(PlannedRestore&)>& f, std::string_view task = kPlanTask);
  // The JSON of one backup_review entry of the planned task (ends it); null when there is none.
  nlohmann::json review_entry(std::string_view kind, std::string_view id);
};

struct PlanFixture : ::testing::Test, PlanHarness {};

}  // namespace qm::restore::testing
