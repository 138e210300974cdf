// PlannedRestore: a restore as "backup_import_plan" leaves it for the review-phase commands, parked in the
// backup task as its ImportPlanned state. It keeps everything of the opened archive (the source
// connection, the opened stage with the staged members) and adds the plan stage with its two side
// databases, the plan revision (the live database's digest when planning began), the live file
// inventory, and the plan's event, table, file and program comparisons. The review, the row choices, the
// structural check, the program staging and the apply read it; what they add to it they own.
//
// Owned by the one command that has the task checked out (or by the parked slot); never shared. Members
// are declared so that the side connections close before their stage directories are removed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/backup_members.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "backup/bundled_programs.h"
#include "backup/opened_backup.h"
#include "core/sqlite.h"
#include "restore/base/file_inventory.h"
#include "restore/base/plan_side_databases.h"
#include "restore/base/program_stage.h"

namespace qm::restore {

// One plugin tree ("plugins/<id>" or "bundled-plugins/<id>") of one side.
struct ProgramTreeSummary {
  std::string digest;  // the program-tree digest, 64 lower-case hexadecimal digits
  std::uint64_t file_count = 0;
  std::uint64_t schema_version = 0;  // the manifest's "schemaVersion", 1 to 2^53 - 1
  friend bool operator==(const ProgramTreeSummary&, const ProgramTreeSummary&) = default;
};

// How a plugin tree of the backup meets the live one of the same root.
struct ProgramTreeComparison {
  std::string root;
  std::optional<ProgramTreeSummary> source;
  std::optional<ProgramTreeSummary> target;
  FileMatchKind kind = FileMatchKind::Same;
  friend bool operator==(const ProgramTreeComparison&, const ProgramTreeComparison&) = default;
};

// How one managed file (by archive-style path) of the backup meets the live one.
struct FilePlanEntry {
  std::string path;
  std::optional<backup::CapturedFile> source;     // the staged member
  std::optional<backup::CapturedFile> target;     // the live file
  std::optional<TargetBlob> target_blob;  // the live registration whose file is this path
  FilePolicy policy = FilePolicy::Blob;
  FileMatchKind kind = FileMatchKind::Same;
  friend bool operator==(const FilePlanEntry&, const FilePlanEntry&) = default;
};

// One table of the plan: its counts and its policy.
struct PlannedTable {
  TablePlan plan;
  RowPolicy policy = RowPolicy::DomainState;
  friend bool operator==(const PlannedTable&, const PlannedTable&) = default;
};

// The live connection as a passing database check left it: inside a read transaction, with its own
// change count and the database's data and schema versions at that moment.
struct LiveSnapshotMark {
  const void* connection = nullptr;
  std::int64_t total_changes = 0;
  std::int64_t data_version = 0;
  std::int64_t schema_version = 0;
  friend bool operator==(const LiveSnapshotMark&, const LiveSnapshotMark&) = default;
};

// Target checks that a caller runs inside one read transaction of the live connection
// (`ReadTransactionChecks`, restore/base/target_checks.h) share what the first passing digest proved.
struct LiveDigestMemo {
  bool in_read_transaction = false;
  std::optional<LiveSnapshotMark> verified;
};

struct PlannedRestore final : backup::BackupTaskState::Contents {
  PlannedRestore(backup::OpenedBackup opened_, backup::BackupStage plan_stage_)
      : opened(std::move(opened_)), plan_stage(std::move(plan_stage_)) {}

  backup::OpenedBackup opened;   // the source connection, the opened stage and its members
  backup::BackupStage plan_stage;  // holds "target.sqlite" and "event-plan.sqlite", and the lease
  std::string plan_revision;     // digest_target_database of the live database when planning began
  BackupFileInventory inventory;  // the live managed files and blob registrations, as planned
  std::uint64_t new_events = 0;
  std::uint64_t existing_events = 0;
  std::uint64_t conflicting_events = 0;
  std::map<std::string, PlannedTable> tables;     // by table name, in byte order
  std::map<std::string, FilePlanEntry> files;     // by path, in byte order
  std::vector<ProgramTreeComparison> programs;    // in root order
  backup::BundledProgramSource shipped_programs;  // the shipped program root the plan walked the live files with

  // Only while a caller holds its checks in one live read transaction; empty between commands.
  mutable LiveDigestMemo live_digest_memo;
  // Only while an apply runs (`ApplyMemberChecks`): each staged member's stamp at its last passing check,
  // by member path. None between commands, when every check reads the files again.
  mutable std::optional<std::map<std::string, FileStamp>> member_stamps;
  sql::Connection target;  // read-only, on plan_stage/"target.sqlite"
  sql::Connection plan;    // read-write, on plan_stage/"event-plan.sqlite"

  // The programs staged for review, at most one per plugin; each removes its directory when it goes.
  std::vector<RestoreProgramStage> program_stages;
};

}  // namespace qm::restore
