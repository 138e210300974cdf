// The snapshot capture of a full backup export: one consistent copy of the live database (SQLite's online
// page copy inside one read transaction), the registered blob files, both plugin areas and the secret key
// file, made into a new private stage directory with "manifest.json" written last. The live data is only
// read. The caller holds the `Db` lock for the whole call; the cancel flag of the export task is read at
// every progress report and checkpoint, and every failure drops the stage (its directory goes with it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/backup_progress.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "backup/bundled_programs.h"
#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"

namespace qm::backup {

// The only schema version a capture accepts, and the format number of what it captures.
inline constexpr std::int64_t kSnapshotSchemaVersion = 53;
// Pages of one step of the page copy; one "database" progress record follows each step.
inline constexpr int kSnapshotPagesPerStep = 256;
// The data-directory entries no backup carries, in the order the manifest lists them.
inline constexpr std::string_view kExcludedFromBackup[] = {"logs",
                                                           "caches",
                                                           "temporary-resources",
                                                           "private-backup-staging",
                                                           "staged-plugin-candidates",
                                                           "plugin-update-backups"};

// What a capture leaves for the export write: the stage (its lease held) and the manifest written into it.
// Dropping it removes the stage directory. Parked in the export task as its ExportCaptured state.
struct BackupSnapshot final : BackupTaskState::Contents {
  BackupSnapshot(BackupStage stage_, BackupManifest manifest_)
      : stage(std::move(stage_)), manifest(std::move(manifest_)) {}
  BackupStage stage;
  BackupManifest manifest;
};

// How a capture judges the snapshot it is about to hand on: by the open's data rules (backup/data_rules.h,
// each refusal naming its item, before anything of the archive is written), which every export does; or
// not at all, as the export did before it judged, which only the benchmark measuring what the judging
// costs asks for: such a snapshot may be one the open refuses.
enum class SnapshotJudging { by_the_opens_rules, none };

// The capture, as its steps are listed in backup_snapshot.cpp. `conn` is the live connection (`Db`
// held), `data_dir` the data directory; progress records go to `progress` after the task's cancel
// check. Errors: "backup/cancelled" "Backup task cancelled", "backup/incomplete" (pending reading
// sessions, "unsupported source database schema", "database integrity check failed", "registered blob is
// unavailable or has an invalid path/size"), "plugin/recovery-required", "db/locked" "backup snapshot is
// locked", "secrets/unavailable", the key test's decryption error, "backup/changed" "runtime programs
// changed during backup capture", and the file capture's, SQLite's and the file system's mapped errors.
std::unique_ptr<BackupSnapshot> capture_backup_snapshot(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                        const BackupStaging& staging,
                                                        const BundledProgramSource& programs,
                                                        const BackupTaskGuard& task, const ProgressSink& progress,
                                                        SnapshotJudging judging = SnapshotJudging::by_the_opens_rules);

// A non-copying run over "plugins" then "bundled-plugins" that reads and hashes every program file;
// its checkpoint checks the cancel flag and reports {"phase":"verifyingPrograms"}.
std::vector<CapturedFile> list_program_trees(const std::filesystem::path& data_dir,
                                             const BundledProgramSource& programs, const Checkpoint& checkpoint);

// Every table of the connection's database but SQLite's own, with its row count, by name.
std::map<std::string, std::uint64_t> list_user_tables(sql::Connection& conn);

// The records under "plugins/" or "bundled-plugins/", in the given order.
std::vector<CapturedFile> filter_plugin_members(const std::vector<CapturedFile>& files);

// The manifest's one JSON text (compact, keys in record order), for the stage file and the archive
// member alike.
std::string serialize_backup_manifest(const BackupManifest& manifest);

}  // namespace qm::backup
