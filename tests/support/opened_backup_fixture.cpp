/*
 * Turns a live library into a staged backup and parks it as an opened import task, without going
 * through a backup archive. Staging copies the database and the inventoried files into the stage
 * directory and lists each with its size and SHA-256. Tests can then change single members, with
 * the directory and the list kept in step. Parking consumes the staged backup and reads the schema
 * version and event count from its database copy, so changes must come before it.
 */
#include "support/opened_backup_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "backup/backup_members.h"
#include "core/sha256.h"
#include "db/side_connection.h"
#include "restore/base/file_inventory.h"

namespace qm::restore::testing {

namespace fs = std::filesystem;

namespace {

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

backup::CapturedFile record_of(std::string_view path, std::string_view bytes) {
  return {std::string(path), bytes.size(), sha256_hex(bytes)};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The database member sorts first and the rest by path: "b", the database, "a" become the
// database, "a", "b".
void sort_members(std::vector<backup::CapturedFile>& members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const bool a_db = a.path == backup::kBackupDatabaseMember;
    const bool b_db = b.path == backup::kBackupDatabaseMember;
    if (a_db != b_db) return a_db;
    return a.path < b.path;
  });
}

}  // namespace

void StagedBackup::put(std::string_view path, std::string_view bytes) {
  write_bytes(stage.directory() / path, bytes);
  // Dropping the earlier record first means that a replaced member is listed once, with its new
  // size and hash.
  std::erase_if(members, [&](const auto& m) { return m.path == path; });
  members.push_back(record_of(path, bytes));
  sort_members(members);
}

void StagedBackup::remove(std::string_view path) {
  fs::remove(stage.directory() / path);
  std::erase_if(members, [&](const auto& m) { return m.path == path; });
}

StagedBackup stage_library_backup(sql::Connection& library, const fs::path& data_dir,
                                  const backup::BundledProgramSource& shipped, const backup::BackupStaging& staging) {
  StagedBackup staged{backup::create_backup_stage(staging), {}};
  const fs::path database = staged.stage.directory() / backup::kBackupDatabaseMember;
  {
    // VACUUM INTO writes one complete database file, including content that the library still
    // holds only in its write-ahead log.
    sql::Statement vacuum = library.prepare("VACUUM INTO ?1");
    vacuum.bind(1, database.string());
    vacuum.run();
    auto copy = sql::Connection::open(database.string(), SQLITE_OPEN_READWRITE);
    // Rollback-journal mode lets the copy stand alone, with no -wal or -shm file beside it. This
    // has to precede the hashing below, since a later write to the file could make its record
    // wrong.
    copy.exec("PRAGMA journal_mode=DELETE");
  }
  staged.members.push_back(record_of(backup::kBackupDatabaseMember, file_bytes(database)));
  const BackupFileInventory inventory = walk_backup_file_inventory(library, data_dir, shipped, {});
  // The inventory is keyed by member path. The file's place on disk is worked out from that key,
  // while the copy keeps the key as its path in the stage.
  for (const auto& [path, file] : inventory.files) {
    const fs::path from = backup::split_bundled_plugin_path(data_dir, shipped, path);
    staged.put(path, file_bytes(from));
  }
  return staged;
}

void park_opened_backup(const backup::BackupTasks& tasks, std::string_view owner, std::string_view task_id,
                        StagedBackup staged) {
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, owner, task_id});
  // Opened while `staged` still owns the stage, because the path comes from its directory and the
  // stage is moved away below.
  sql::Connection source =
      db::open_hardened_side_connection(staged.stage.directory() / backup::kBackupDatabaseMember);
  backup::BackupManifest manifest;
  manifest.format = 2;
  {
    sql::Statement version = source.prepare("PRAGMA user_version");
    if (version.step()) manifest.schema_version = version.column_int64(0);
  }
  // Copied, not moved, because the same list is passed on again to the opened backup.
  manifest.files = staged.members;
  backup::PreflightCounts counts;
  {
    sql::Statement events = source.prepare("SELECT count(*) FROM domain_events");
    if (events.step()) counts.events = static_cast<std::uint64_t>(events.column_int64(0));
  }
  // The guard's control is taken here, before the guard itself is moved into the parking call.
  auto opened = std::make_unique<backup::OpenedBackup>(std::move(staged.stage), staged.members, std::move(manifest),
                                                       std::move(source), guard.control(), counts);
  backup::park_backup_task(std::move(guard),
                           backup::BackupTaskState(backup::BackupTaskPhase::ImportOpened, std::move(opened)));
}

}  // namespace qm::restore::testing
