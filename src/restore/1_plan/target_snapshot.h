// The target review snapshot: at the start of restore planning the live database is copied page by page
// into "target.sqlite" of the plan stage, then switched to a rollback journal so that the copy is one
// file, and reopened read-only with the schema not trusted and no writes allowed. The review pages and the
// structural row check read this frozen picture while the user decides. Also the page copy itself, which
// the row candidate starts from too, and the two table operations of planning: the tables of a database's
// main schema and the row count of one table.
//
// Called on the blocking pool by the plan, which holds the `Db` lock, so the live connection is used by
// this thread alone; the returned connection belongs to the planned task state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_progress.h"
#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"

namespace qm::restore {

// The task's phase reporter and guard, through which the copy and the count report and see a cancel.
struct SnapshotProgress {
  backup::PhaseReporter& reporter;
  const backup::BackupTaskGuard& guard;
};

// Pages copied per step of the online backup.
inline constexpr int kSnapshotStepPages = 256;

// Copies the "main" database of `live` (inside the caller's read transaction, so its snapshot) into
// `destination` (created 0600 when missing, never through a link) and answers the copy opened read-only
// with "PRAGMA trusted_schema=OFF; PRAGMA query_only=ON;". Checkpoints in phase comparingEvents before
// every step and after the copy. Throws "db/locked" "Target review snapshot is locked" when a step is
// busy or locked, "backup/cancelled" "Backup task cancelled", or the mapped SQLite error.
sql::Connection snapshot_restore_target(sql::Connection& live, const std::filesystem::path& destination,
                                        const SnapshotProgress& progress);

// The online page copy of the "main" database of `source` into the "main" of `destination`, `step_pages`
// pages a step, with `checkpoint` run before every step and once after the copy. A busy or locked step
// throws "db/locked" "Target review snapshot is locked"; any other failure is the mapped SQLite error.
void copy_main_database(sql::Connection& destination, sql::Connection& source, int step_pages,
                        const backup::Checkpoint& checkpoint);

// The ordinary, virtual and shadow tables of the main schema in byte order of their names; never the
// schema table, never views.
std::vector<std::string> list_main_tables(sql::Connection& conn);

// The rows of one table, counted by streaming "SELECT 1", with a checkpoint in phase comparingRows after
// every row.
std::uint64_t count_table_rows(sql::Connection& conn, std::string_view table, const SnapshotProgress& progress);

}  // namespace qm::restore
