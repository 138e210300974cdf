// An opened backup made without an archive, for the tests of the steps after the open: a library's
// database copied into a fresh stage as "database.sqlite" (VACUUM INTO, then a rollback journal so the
// copy is one file), the library's managed files (from its file inventory) copied beside it at their
// member paths, the member list and manifest built from what was staged, and the staged database opened
// with the hardened side connection inside its read transaction. Parked in the backup task registry as
// the ImportOpened state, as the open command leaves it.
//
// One test at a time; the stage belongs to the returned value until it is parked.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "backup/bundled_programs.h"
#include "backup/opened_backup.h"
#include "core/sqlite.h"

namespace qm::restore::testing {

// A stage with the backup's files, before the database is opened and the task parked.
struct StagedBackup {
  backup::BackupStage stage;
  std::vector<backup::CapturedFile> members;  // database.sqlite first, then the files in path order

  // Writes `bytes` at `path` in the stage and records it as a member (replacing a record of that path).
  void put(std::string_view path, std::string_view bytes);
  // Removes the member (file and record).
  void remove(std::string_view path);
};

// Copies `library` (the main database of a connection not inside a transaction) and the managed files
// of `data_dir` (shipped trees from `shipped`) into a new stage of `staging`.
StagedBackup stage_library_backup(sql::Connection& library, const std::filesystem::path& data_dir,
                                  const backup::BundledProgramSource& shipped, const backup::BackupStaging& staging);

// Opens the staged database hardened and read-only, builds the manifest and parks the whole as the
// ImportOpened task `task_id` of `owner`.
void park_opened_backup(const backup::BackupTasks& tasks, std::string_view owner, std::string_view task_id,
                        StagedBackup staged);

}  // namespace qm::restore::testing
