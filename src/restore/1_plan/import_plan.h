// Restore planning: the work of "backup_import_plan". The backup task that the open parked as
// ImportOpened is checked out, the opened backup (the source) is compared with the live database and
// data directory (the target) in four phases — domain events, table rows, managed files and program
// trees, the review entries of programs and credentials — and the comparison is recorded in a new owned
// stage beside "target.sqlite" (the live database's snapshot) and "event-plan.sqlite" (the plan). The
// task is then parked as ImportPlanned and the plan's summary answered.
//
// Called on the blocking pool with the `Db` lock held for the whole call (the registry lock is taken
// inside, after it); the live connection only reads, inside read transactions that end with COMMIT or,
// for the last, ROLLBACK. Any failure after the checkout rolls back what is open, drops the checked-out
// state with both stages and ends the task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/backup_progress.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "core/sqlite.h"
#include "restore/base/plan_side_databases.h"
#include "restore/base/planned_restore.h"

namespace qm::restore {

// Bounds of one backup_review entry.
inline constexpr std::size_t kMaxReviewEntryIdBytes = 8192;
inline constexpr std::size_t kMaxReviewEntryJsonBytes = 8 * 1024 * 1024;

// "INSERT INTO backup_review(kind,id,json) VALUES (?1,?2,?3)"; "backup/incomplete" "Backup review entry
// exceeds its bounds" for an id over 8,192 bytes or a text over 8 MiB, nothing written.
void insert_backup_review_entry(sql::Connection& plan, std::string_view kind, std::string_view id, std::string json);

// One file of the plan: the policy from its path, the kind from the two sides.
FilePlanEntry make_file_plan_entry(std::string path, std::optional<backup::CapturedFile> source,
                                   std::optional<backup::CapturedFile> target,
                                   std::optional<TargetBlob> target_blob);

// The file plan of the staged members (all but "database.sqlite"), the live files and the live blob
// registrations, by path. "backup/incomplete" "source and target file paths alias on a portable
// filesystem" when two paths of the union are one lower case apart.
std::map<std::string, FilePlanEntry> build_file_plan(const std::vector<backup::CapturedFile>& members,
                                                     const BackupFileInventory& inventory,
                                                     const backup::Checkpoint& checkpoint);

// A file plan entry as the review shows it (keys in byte order at every level).
nlohmann::json file_plan_entry_json(const FilePlanEntry& entry);

// The summary of a complete plan: the files are counted in pages of 100 with a cancel check before each
// page ("backup/cancelled" "Backup task cancelled").
ImportPlanSummary build_import_plan_summary(std::string_view task_id, const PlannedRestore& planned,
                                            const backup::BackupTaskGuard& guard);

// The whole plan (see the top of this header). `shipped_programs_dir` is the running application's
// shipped plugin root. Errors: the checkout's, "backup/changed" "Backup task is no longer available", the
// neighbours' (snapshot, scans, inventory, member checks, manifests, credentials, park), and those of
// the target checks.
ImportPlanSummary stage_backup_restore(backup::BackupTaskRef task, sql::Connection& live,
                                       const std::filesystem::path& data_dir,
                                       const std::filesystem::path& shipped_programs_dir,
                                       const backup::BackupStaging& staging, backup::ProgressSink progress);

}  // namespace qm::restore
