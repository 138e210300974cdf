// The planned restore of the review benchmarks: a plan database whose row_matches hold the "books" rows
// a benchmark's SQL writes, over an empty source database, parked as the planned task of window "main".
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "backup/opened_backup.h"
#include "restore/base/plan_side_databases.h"
#include "restore/base/planned_restore.h"

namespace qm::bench {

// Both stages in `staging`; `fill_rows` runs on the plan database after its tables and first revision.
// Answers the plan database's path.
inline std::filesystem::path park_books_plan(const backup::BackupStaging& staging, const backup::BackupTasks& tasks,
                                             std::string_view task_id, std::string_view fill_rows) {
  backup::BackupStage source_stage = backup::create_backup_stage(staging);
  backup::BackupStage plan_stage = backup::create_backup_stage(staging);
  const auto source_path = source_stage.directory() / "database.sqlite";
  sql::Connection::open(source_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto plan_path = plan_stage.directory() / std::string(restore::kEventPlanName);
  backup::OpenedBackup opened(std::move(source_stage), {}, backup::BackupManifest{},
                              sql::Connection::open(source_path.string(), SQLITE_OPEN_READONLY), nullptr, {});
  auto planned = std::make_unique<restore::PlannedRestore>(std::move(opened), std::move(plan_stage));
  planned->plan = restore::open_event_plan_database(plan_path);
  restore::create_event_plan_tables(planned->plan);
  restore::insert_row_decision_revision(planned->plan);
  planned->plan.exec(fill_rows);
  planned->tables["books"] = restore::PlannedTable{};

  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, "main", task_id});
  planned->opened.cancel = guard.control();
  backup::park_backup_task(std::move(guard),
                           backup::BackupTaskState(backup::BackupTaskPhase::ImportPlanned, std::move(planned)));
  return plan_path;
}

}  // namespace qm::bench
