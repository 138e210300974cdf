// PlannedRestoreFixture: a planned restore made directly from real SQLite files, as a plan would leave
// it, for the tests of the review-phase steps. The staged backup is a stage with its "database.sqlite",
// the plan a second stage with "target.sqlite" and "event-plan.sqlite"; the tests fill the two databases
// with SQL, and compare tables into row_matches with the planning's own row scan. The side tables that
// other plan phases fill (event matches, structure issues, review entries) are written with their SQL,
// and the file plan is set as a record. park() registers the task for a window and parks it in the
// planned phase, so that the steps can be driven through their functions or the dispatch table.
//
// The fixture's connections hold no read transaction, so a test may change a file between two steps
// (a row deleted behind the plan's back). One test at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "core/sqlite.h"
#include "restore/base/planned_restore.h"

namespace qm::restore::testing {

inline constexpr std::string_view kPlannedTaskId = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";
inline constexpr std::string_view kPlannedOwner = "main";

class PlannedRestoreFixture {
 public:
  // The stages go under `staging_root`, which must outlive the fixture.
  explicit PlannedRestoreFixture(const std::filesystem::path& staging_root);

  const std::filesystem::path& source_path() const { return source_path_; }
  const std::filesystem::path& target_path() const { return target_path_; }
  const std::filesystem::path& plan_path() const { return plan_path_; }

  // SQL on the staged source, the target snapshot and the plan database, each through a connection of
  // its own (so they also work once the task is parked).
  void source_sql(std::string_view sql) const;
  void target_sql(std::string_view sql) const;
  void plan_sql(std::string_view sql) const;

  // Compares `table` on both sides into row_matches with the row scan and adds it to the plan's tables.
  // A side that lacks the table is skipped.
  void plan_table(const std::string& table, RowPolicy policy);
  // The entry id of the row of `table` whose single key column holds `key`.
  std::int64_t entry_id(std::string_view table, const sql::Value& key) const;
  // The current decision revision.
  std::string revision() const;

  // The planned restore before it is parked; null afterwards.
  PlannedRestore* restore() { return restore_.get(); }

  // Registers the task for `owner` with `task_id` and parks it in the planned phase.
  void park(const backup::BackupTasks& tasks, std::string_view owner = kPlannedOwner,
            std::string_view task_id = kPlannedTaskId);

 private:
  backup::BackupStaging staging_;
  std::filesystem::path source_path_;
  std::filesystem::path target_path_;
  std::filesystem::path plan_path_;
  std::unique_ptr<PlannedRestore> restore_;
};

}  // namespace qm::restore::testing
