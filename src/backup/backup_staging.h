// BackupStaging: the private scratch space of backup work, "backup-staging-v1" in the data directory.
// Each live stage directory ("stage-" + 16 letters or digits) is leased by an exclusive SQLite
// transaction on its ".lease.sqlite", held open for as long as its BackupStage lives, so that no scan —
// of this process or another instance — removes a stage in use. An exclusive transaction on
// ".control/registry.sqlite" (the registry lock, taken with no busy wait) serialises the creation and the
// end of stages and the start-up scan that removes the stages a crash left behind.
//
// Folders are made 0700 and files 0600; the root, ".control", the registry file and the leases are never
// opened through a link. File-system calls go through the seam (core/file_system.h), so tests can fail
// them. Threads: any thread may create, end or scan; two of them at once never wait for each other (the
// loser gets "db/locked", or defers its removal to the next scan). A BackupStage belongs to one holder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/file_system.h"
#include "core/sqlite.h"

namespace qm::backup {

inline constexpr std::string_view kBackupStagingTarget = "quire_mark_desktop_lib::storage::backup_staging";
// The lease header's application_id: the bytes "QMBK" read as a big-endian 32-bit integer.
inline constexpr std::int64_t kStageLeaseApplicationId = 1364017739;
inline constexpr std::string_view kStageLeaseName = ".lease.sqlite";
inline constexpr std::string_view kStagingControlDirName = ".control";
inline constexpr std::string_view kStagingRegistryName = "registry.sqlite";
inline constexpr std::string_view kStageDirPrefix = "stage-";
// The scan handles at most this many root entries.
inline constexpr std::uint64_t kStagingRootEntryLimit = 10000;

// The managed state: the staging root (and the file-system seam its operations use).
class BackupStaging {
 public:
  // `fs` must outlive this value and every stage made from it.
  explicit BackupStaging(std::filesystem::path root, FileSystem& fs = posix_file_system())
      : root_(std::move(root)), fs_(&fs) {}
  const std::filesystem::path& root() const { return root_; }
  FileSystem& file_system() const { return *fs_; }

 private:
  std::filesystem::path root_;
  FileSystem* fs_;
};

// One live stage: its directory and the lease connection inside its exclusive transaction. Move-only;
// its end (drop_backup_stage) removes the directory under the registry lock, or, when that lock or a
// removal fails, leaves it for the next scan and logs "private backup directory cleanup deferred: …".
class BackupStage {
 public:
  BackupStage(BackupStage&& other) noexcept = default;
  BackupStage& operator=(BackupStage&&) = delete;
  BackupStage(const BackupStage&) = delete;
  BackupStage& operator=(const BackupStage&) = delete;
  ~BackupStage();

  const std::filesystem::path& directory() const { return directory_; }

 private:
  friend BackupStage create_backup_stage(const BackupStaging& staging);
  BackupStage(std::filesystem::path root, std::filesystem::path directory, sql::Connection lease, FileSystem& fs)
      : root_(std::move(root)), directory_(std::move(directory)), lease_(std::move(lease)), fs_(&fs) {}

  std::filesystem::path root_;
  std::filesystem::path directory_;
  sql::Connection lease_;
  FileSystem* fs_;
};

// What the start-up scan did, counted in stage directories.
struct StagingCleanupReport {
  std::uint64_t removed = 0;
  std::uint64_t active = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const StagingCleanupReport&, const StagingCleanupReport&) = default;
};

// Creates `path` with its missing parents (0700) and requires an owned directory (not a link):
// "backup/incomplete" "backup staging root is not an owned directory".
void ensure_owned_staging_dir(const std::filesystem::path& path, FileSystem& fs = posix_file_system());

// The registry lock: a connection to ".control/registry.sqlite" inside "BEGIN EXCLUSIVE", taken without
// waiting ("db/locked" when held elsewhere). Dropping the connection releases it. A registry file that is
// a directory or a link: "backup/incomplete" "backup lease is not an owned regular file".
sql::Connection lock_staging_registry(const std::filesystem::path& root, FileSystem& fs = posix_file_system());

// A new leased stage directory under the root. On failure nothing of it is left on disk.
BackupStage create_backup_stage(const BackupStaging& staging);

// Removes a stale stage whose lease the caller has just taken: every entry but the lease, then the lease
// (closed first) and the directory. The first failure ends it with a file error; the lease is closed in
// every case.
void remove_stage_dir(const std::filesystem::path& directory, sql::Connection lease, FileSystem& fs = posix_file_system());

// A stage's outside temporary: one temporary file outside the stage that the stage's work makes and that
// must not outlive it (the export's archive under its temporary name beside the destination). Its path
// is recorded in the stage (under this name) and flushed before the file is made; the stage's end, and
// the start-up scan that removes a stage a crash left behind, remove the file the record names while it
// is still there, and flush its folder (also when the file is gone already: its removal by the write
// that failed was not flushed), before the stage goes. Only a name that ends like a temporary
// one (".tmp" and six letters or digits) is removed, never a folder, and a link as a name.
inline constexpr std::string_view kStageOutsideTemporaryRecord = ".outside-temporary";
void record_stage_outside_temporary(const BackupStage& stage, const std::filesystem::path& file, FileSystem& fs);

// The start-up scan: removes stale stages, counts live ones active and leaves anything else. Zeros
// (and nothing created) without a root. "backup/incomplete" "backup staging directory limit exceeded" at
// the 10,001st root entry.
StagingCleanupReport scan_backup_staging(const BackupStaging& staging);

// The scan as the start-up cleanup (and the data wipe) run it: its outcome becomes one log line with the
// target "quire_mark_desktop_lib" — a failure (warn "backup staging cleanup deferred: …"), anything
// skipped or failed (warn "backup staging cleanup incomplete: removed=…, active=…, skipped=…, failed=…"),
// something removed (info "backup staging cleanup: removed=…, active=…"), or nothing. Never throws.
void run_backup_staging_cleanup(const BackupStaging& staging) noexcept;

// "PRAGMA user_version" of a lease, read inside its exclusive transaction.
std::int64_t query_staging_user_version(sql::Connection& lease);

}  // namespace qm::backup
