#include "backup/backup_staging.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/directory_listing.h"
#include "core/ascii.h"
#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "core/system_error_text.h"

namespace qm::backup {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenStageFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

CommandError staging_root_not_owned() {
  return CommandError::backup_incomplete("backup staging root is not an owned directory");
}
CommandError lease_not_owned() { return CommandError::backup_incomplete("backup lease is not an owned regular file"); }

// A link is neither a directory nor a regular file here: lstat reports it as a link.
bool is_owned_stage_directory(const struct stat& st) { return S_ISDIR(st.st_mode); }
bool is_owned_stage_file(const struct stat& st) { return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode); }

UniqueFd open_stage_folder(FileSystem& disk, int parent, const char* name) {
  UniqueFd dir;
  if (auto ec = disk.open(parent, name, kOpenStageFolder, 0, dir)) throw map_io_error(ec);
  return dir;
}

// The names of a freshly opened folder, read whole before any of them is removed; the listing keeps the
// folder open for the *at calls on its entries.
std::vector<std::string> stage_folder_names(DirectoryReader& listing) {
  std::vector<std::string> names;
  while (std::optional<ListedEntry> entry = listing.next()) names.push_back(std::move(entry->name));
  return names;
}

void remove_staged_entry(FileSystem& disk, int dir, const std::string& name);

// Removes every entry of the listed folder but `keep`, stopping at the first failure (thrown).
void remove_stage_folder_entries(FileSystem& disk, DirectoryReader& listing, std::string_view keep) {
  for (const std::string& entry : stage_folder_names(listing)) {
    if (entry != keep) remove_staged_entry(disk, listing.fd(), entry);
  }
}

// One entry with everything below it; a link is removed, never followed.
void remove_staged_entry(FileSystem& disk, int dir, const std::string& name) {
  if (!S_ISDIR(stat_no_follow(dir, name.c_str()).st_mode)) {
    if (auto ec = disk.unlink(dir, name.c_str())) throw map_io_error(ec);
    return;
  }
  {
    DirectoryReader listing(open_stage_folder(disk, dir, name.c_str()));
    remove_stage_folder_entries(disk, listing, {});
  }
  if (auto ec = disk.remove_directory(dir, name.c_str())) throw map_io_error(ec);
}

// Opens a private SQLite file without following a link: created 0600 first when `create` (SQLite gives
// its journal the file's own mode), then opened with no busy wait.
sql::Connection open_private_database(const fs::path& path, FileSystem& disk, bool create) {
  if (create) {
    UniqueFd made;
    if (auto ec = disk.open(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600, made)) throw map_io_error(ec);
  }
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sql::Connection conn = sql::Connection::open(path.string(), flags);
  sqlite3_busy_timeout(conn.handle(), 0);
  return conn;
}

// What lies at the lease path, looked at without following a link.
enum class LeaseEntry : std::uint8_t { Missing, Owned, NotOwned };
LeaseEntry look_at_private_file(const fs::path& path) {
  const std::optional<struct stat> st = stat_if_present(AT_FDCWD, path.c_str());
  if (!st) return LeaseEntry::Missing;
  return is_owned_stage_file(*st) ? LeaseEntry::Owned : LeaseEntry::NotOwned;
}

std::int64_t query_staging_application_id(sql::Connection& lease) {
  sql::Statement stmt = lease.prepare("PRAGMA application_id");
  if (!stmt.step()) throw map_db_error({std::nullopt, "Query returned no rows"});
  return stmt.column_int64(0);
}

bool is_stage_name(std::string_view name) {
  if (name.size() != kStageDirPrefix.size() + 16 || !name.starts_with(kStageDirPrefix)) return false;
  for (char c : name.substr(kStageDirPrefix.size())) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

void log_deferred_directory_cleanup(const CommandError& e) {
  log::warn(kBackupStagingTarget, "private backup directory cleanup deferred: {}", e.display());
}

// The stage's outside temporary (record_stage_outside_temporary), removed and its folder flushed while
// the stage still holds the record; nothing when there is no record or nothing under its name.
void remove_outside_temporary(int stage_dir, FileSystem& disk) {
  const std::string record_name(kStageOutsideTemporaryRecord);
  if (!stat_if_present(stage_dir, record_name.c_str())) return;
  UniqueFd record;
  if (auto ec = disk.open(stage_dir, record_name.c_str(), O_RDONLY | O_NOFOLLOW, 0, record)) throw map_io_error(ec);
  std::string text(4096, '\0');
  std::size_t got = 0;
  if (auto ec = disk.read(record.get(), {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, got)) {
    throw map_io_error(ec);
  }
  text.resize(got);
  const fs::path file(text);
  if (!file.is_absolute() || !ends_in_temp_name(file.filename().string())) return;
  // The user's folder, which may be reached through a link, as the writer reached it. It is flushed
  // also when the file is gone already: the write's own removal of it (after a failure or a cancel) was
  // not flushed, and the record must not go before that removal is durable.
  UniqueFd folder;
  if (auto ec = disk.open(AT_FDCWD, file.parent_path().c_str(), O_RDONLY | O_DIRECTORY, 0, folder)) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
    throw map_io_error(ec);
  }
  const std::optional<struct stat> st = stat_if_present(folder.get(), file.filename().c_str());
  if (st && !S_ISDIR(st->st_mode)) {
    if (auto ec = disk.unlink(folder.get(), file.filename().c_str()); ec && ec != std::errc::no_such_file_or_directory) {
      throw map_io_error(ec);
    }
  }
  if (auto ec = disk.sync_directory(folder.get())) throw map_io_error(ec);
}

// The end of a stage, with the registry lock held: its outside temporary and its contents go while the
// lease is still held, then the lease is closed and deleted and the empty directory removed.
void remove_leased_stage(const fs::path& directory, sql::Connection lease, FileSystem& disk) {
  DirectoryReader listing(open_stage_folder(disk, AT_FDCWD, directory.c_str()));
  remove_outside_temporary(listing.fd(), disk);
  remove_stage_folder_entries(disk, listing, kStageLeaseName);
  { const sql::Connection closed = std::move(lease); }
  if (auto ec = disk.unlink(listing.fd(), std::string(kStageLeaseName).c_str())) throw map_io_error(ec);
  if (auto ec = disk.remove_directory(AT_FDCWD, directory.c_str())) throw map_io_error(ec);
}

enum class StageVerdict : std::uint8_t { Removed, Active, Skipped };

// One root entry of the scan that looks like a stage; throws for an entry counted failed.
StageVerdict scan_stage_entry(const fs::path& root, int root_dir, const std::string& name, FileSystem& disk) {
  if (!is_owned_stage_directory(stat_no_follow(root_dir, name.c_str()))) return StageVerdict::Skipped;
  const fs::path directory = root / name;
  const fs::path lease_path = directory / kStageLeaseName;
  const std::optional<struct stat> lease_st = stat_if_present(AT_FDCWD, lease_path.c_str());
  if (!lease_st) {
    // No lease: only an empty directory is taken for a stage's remains.
    {
      DirectoryReader listing(open_stage_folder(disk, root_dir, name.c_str()));
      if (listing.next()) return StageVerdict::Skipped;
    }
    if (auto rm_ec = disk.remove_directory(root_dir, name.c_str())) throw map_io_error(rm_ec);
    return StageVerdict::Removed;
  }
  if (!is_owned_stage_file(*lease_st)) return StageVerdict::Skipped;
  sql::Connection lease = open_private_database(lease_path, disk, /*create=*/false);
  try {
    lease.exec("BEGIN EXCLUSIVE");
  } catch (const CommandError& e) {
    // Held by a live owner, in this process or another.
    if (e.code == error_code::db_locked) return StageVerdict::Active;
    throw;
  }
  const std::int64_t application_id = query_staging_application_id(lease);
  const std::int64_t user_version = query_staging_user_version(lease);
  if (application_id != kStageLeaseApplicationId || user_version != 1) return StageVerdict::Skipped;
  remove_stage_dir(directory, std::move(lease), disk);
  return StageVerdict::Removed;
}

}  // namespace

void ensure_owned_staging_dir(const fs::path& path, FileSystem& disk) {
  create_private_directories(path, disk);
  if (!is_owned_stage_directory(stat_no_follow(AT_FDCWD, path.c_str()))) throw staging_root_not_owned();
}

sql::Connection lock_staging_registry(const fs::path& root, FileSystem& disk) {
  ensure_owned_staging_dir(root, disk);
  const fs::path control = root / kStagingControlDirName;
  ensure_owned_staging_dir(control, disk);
  const fs::path registry = control / kStagingRegistryName;
  if (look_at_private_file(registry) == LeaseEntry::NotOwned) throw lease_not_owned();
  sql::Connection lock = open_private_database(registry, disk, /*create=*/true);
  // The registry holds no data and is never committed to, so it stays an empty file, and a write
  // transaction on an empty database lays out its first page through a journal on disk. Kept in memory,
  // that journal never needs room, so a full disk (the very case in which a failed stage must still be
  // removed) cannot refuse the lock.
  lock.exec("PRAGMA journal_mode=MEMORY; BEGIN EXCLUSIVE");
  return lock;
}

BackupStage create_backup_stage(const BackupStaging& staging) {
  fs::path root = staging.root();
  FileSystem& disk = staging.file_system();
  // Held until the lease transaction is open, so a scan never sees the stage unleased.
  const sql::Connection registry_lock = lock_staging_registry(root, disk);
  fs::path directory;
  for (;;) {
    directory = root / (std::string(kStageDirPrefix) + random_alphanumeric(16));
    const std::error_code ec = make_private_directory(AT_FDCWD, directory.c_str(), disk);
    if (!ec) break;
    if (ec != std::errc::file_exists) throw map_io_error(ec);
  }
  try {
    ensure_owned_staging_dir(directory, disk);
    sql::Connection lease = open_private_database(directory / kStageLeaseName, disk, /*create=*/true);
    lease.exec("PRAGMA journal_mode=DELETE; PRAGMA application_id=1364017739; PRAGMA user_version=1; BEGIN EXCLUSIVE;");
    return BackupStage(std::move(root), std::move(directory), std::move(lease), disk);
  } catch (const CommandError&) {
    UniqueFd parent;
    if (!disk.open(AT_FDCWD, root.c_str(), kOpenStageFolder, 0, parent)) {
      try {
        remove_staged_entry(disk, parent.get(), directory.filename().string());
      } catch (const CommandError&) {
        // The stage's own failure is the one reported; what is left waits for the next scan.
      }
    }
    throw;
  }
}

// drop_backup_stage.
BackupStage::~BackupStage() {
  if (!lease_) return;  // moved from
  std::optional<sql::Connection> registry_lock;
  try {
    registry_lock.emplace(lock_staging_registry(root_, *fs_));
  } catch (const CommandError& e) {
    // Closing the lease releases it; the now stale stage waits for the next start-up scan.
    { const sql::Connection closed = std::move(lease_); }
    log_deferred_directory_cleanup(e);
    return;
  }
  try {
    remove_leased_stage(directory_, std::move(lease_), *fs_);
  } catch (const CommandError& e) {
    log_deferred_directory_cleanup(e);
  }
}

void record_stage_outside_temporary(const BackupStage& stage, const fs::path& file, FileSystem& fs) {
  AtomicWriteOptions options;
  options.mode = static_cast<fs::perms>(0600);
  options.file_system = &fs;
  write_file_atomic(stage.directory() / kStageOutsideTemporaryRecord, file.string(), options);
}

void remove_stage_dir(const fs::path& directory, sql::Connection lease, FileSystem& disk) {
  // The lease goes with the callee's parameter, closed whether the removal got through or not.
  remove_leased_stage(directory, std::move(lease), disk);
}

std::int64_t query_staging_user_version(sql::Connection& lease) {
  sql::Statement stmt = lease.prepare("PRAGMA user_version");
  if (!stmt.step()) throw map_db_error({std::nullopt, "Query returned no rows"});
  return stmt.column_int64(0);
}

StagingCleanupReport scan_backup_staging(const BackupStaging& staging) {
  const fs::path& root = staging.root();
  FileSystem& disk = staging.file_system();
  StagingCleanupReport report;
  if (!stat_if_present(AT_FDCWD, root.c_str())) return report;
  const sql::Connection registry_lock = lock_staging_registry(root, disk);
  DirectoryReader root_listing(open_stage_folder(disk, AT_FDCWD, root.c_str()));
  const int root_dir = root_listing.fd();
  std::uint64_t number = 0;
  for (const std::string& name : stage_folder_names(root_listing)) {
    if (number++ >= kStagingRootEntryLimit) {
      throw CommandError::backup_incomplete("backup staging directory limit exceeded");
    }
    if (name == kStagingControlDirName) continue;
    if (!is_stage_name(name)) {
      ++report.skipped;
      continue;
    }
    try {
      switch (scan_stage_entry(root, root_dir, name, disk)) {
        case StageVerdict::Removed: ++report.removed; break;
        case StageVerdict::Active: ++report.active; break;
        case StageVerdict::Skipped: ++report.skipped; break;
      }
    } catch (const CommandError& e) {
      ++report.failed;
      log::warn(kBackupStagingTarget, "private backup staging cleanup deferred: {}", e.display());
    }
  }
  return report;
}

void run_backup_staging_cleanup(const BackupStaging& staging) noexcept {
  StagingCleanupReport report;
  try {
    report = scan_backup_staging(staging);
  } catch (const CommandError& e) {
    log::warn(log::kRootTarget, "backup staging cleanup deferred: {}", e.display());
    return;
  } catch (const std::exception& e) {
    log::warn(log::kRootTarget, "backup staging cleanup deferred: {}", internal_error(exception_text(e)).display());
    return;
  }
  if (report.skipped != 0 || report.failed != 0) {
    log::warn(log::kRootTarget, "backup staging cleanup incomplete: removed={}, active={}, skipped={}, failed={}",
              report.removed, report.active, report.skipped, report.failed);
  } else if (report.removed != 0) {
    log::info(log::kRootTarget, "backup staging cleanup: removed={}, active={}", report.removed, report.active);
  }
}

}  // namespace qm::backup
