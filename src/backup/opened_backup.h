// OpenedBackup: an archive as "backup_import_open" leaves it for planning, parked in the backup task as
// its ImportOpened state. It owns the stage directory the archive was unpacked into (every declared
// member, byte for byte, beside the stage's lease), the member list and manifest the archive declared,
// and the preflight's read-only connection to the staged "database.sqlite", still inside the read
// transaction the preflight began. Planning takes all of it over into its ImportPlanned state.
//
// Owned by the one command that has the task checked out (or by the parked slot); never shared. Members
// are declared so that the connection closes before the stage directory is removed.
#pragma once

#include <cstdint>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "core/sqlite.h"
#include "secrets/secret_key_file.h"

namespace qm::backup {

// The name of the staged database member, of the manifest member that precedes every other, and of the
// credential key's member.
inline constexpr std::string_view kBackupDatabaseMember = "database.sqlite";
inline constexpr std::string_view kBackupManifestMember = "manifest.json";
inline constexpr std::string_view kSecretKeyMember = secrets::kSecretKeyFileName;

// The counts the preflight finds in the archive's database, besides its table counts.
struct PreflightCounts {
  std::uint64_t events = 0;
  std::uint64_t blobs = 0;
  std::uint64_t credentials = 0;
  std::uint64_t plugin_programs = 0;
  friend bool operator==(const PreflightCounts&, const PreflightCounts&) = default;
};

struct OpenedBackup final : BackupTaskState::Contents {
  OpenedBackup(BackupStage stage_, std::vector<CapturedFile> members_, BackupManifest manifest_,
               sql::Connection source_, BackupTaskControl cancel_, PreflightCounts counts_)
      : stage(std::move(stage_)),
        members(std::move(members_)),
        manifest(std::move(manifest_)),
        cancel(std::move(cancel_)),
        counts(counts_),
        source(std::move(source_)) {}

  BackupStage stage;                  // holds every member at its member path, and the lease
  std::vector<CapturedFile> members;  // the manifest's files, as verified while unpacking
  BackupManifest manifest;
  BackupTaskControl cancel;           // the task's cancel flag, for the handlers installed on `source`
  PreflightCounts counts;
  sql::Connection source;             // read-only, on stage/"database.sqlite", in its read transaction
};

}  // namespace qm::backup
