/*
 * Proves a staged database fit for restoring in steps that rely on SQLite only late: the
 * manifest's number, then the raw header bytes, then the opened connection. One budget, made at
 * the start, is shared by the connection's probe, the schema and data checks and the error
 * mapping, so a single deadline covers them all. A CommandError from any of these steps reaches
 * one catch, which gives it its final code. The plugin owner functions stand apart from that path
 * and only guard a set their caller holds.
 */
#include "backup/backup_preflight.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>

#include "backup/connection_progress_handlers.h"
#include "backup/data_rules.h"
#include "core/file_system.h"
#include "core/unique_fd.h"
#include "db/schema_queries.h"
#include "db/side_connection.h"
#include "plugins/plugin_ids.h"

namespace qm::backup {

namespace {

constexpr std::size_t kSqliteHeaderSize = 100;
// The length is given because the 16th byte is a NUL, at which a view built from the literal alone
// would stop.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};

TaskClock steady_or(TaskClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

// The first 100 bytes of the staged database, read without following a link; a shorter file is an
// I/O error like any failed read.
std::array<std::uint8_t, kSqliteHeaderSize> read_sqlite_header(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw map_io_error(last_system_error());
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    throw CommandError::backup_invalid_archive("backup database is not a regular file");
  // O_NOFOLLOW refuses a link put in place after the lstat, and O_NONBLOCK keeps the open from
  // waiting on a pipe that has no writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) throw map_io_error(last_system_error());
  std::array<std::uint8_t, kSqliteHeaderSize> header{};
  // A read from the file position, not pread: a pipe put in the file's place with no writer then reads
  // as a short file, where pread would fail with ESPIPE.
  std::size_t got = 0;
  if (const std::error_code ec = posix_file_system().read(fd.get(), header, got)) throw map_io_error(ec);
  // A 60-byte file ends here with got at 60, so the zeros filling the rest of the array are never
  // judged as header bytes.
  if (got < header.size()) throw map_io_error(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
  return header;
}

void check_rollback_header(const std::array<std::uint8_t, kSqliteHeaderSize>& header) {
  // Write and read versions 1: a rollback journal. A WAL database (2) depends on a "-wal" file beside it
  // that no archive carries.
  if (std::memcmp(header.data(), kSqliteMagic.data(), kSqliteMagic.size()) != 0 || header[18] != 1 || header[19] != 1)
    throw CommandError::backup_invalid_archive("backup database must be a self-contained rollback-mode SQLite file");
}

}  // namespace

PreflightBudget start_preflight_budget(BackupTaskControl cancel, TaskClock clock) {
  clock = steady_or(std::move(clock));
  // A clock reading 1,000 s gives a deadline of 1,300 s, and the check already refuses at exactly
  // 1,300 s.
  const TaskClockPoint deadline = clock() + kPreflightTimeLimit;
  return PreflightBudget{std::move(cancel), deadline, std::move(clock)};
}

void check_preflight_budget(const PreflightBudget& budget) {
  // A null flag means that only the deadline limits the work. Relaxed order is enough because no
  // other data is read on the strength of the flag.
  if (budget.cancel && budget.cancel->load(std::memory_order_relaxed))
    throw CommandError::backup_cancelled("backup preflight cancelled");
  if (budget.clock() >= budget.deadline)
    throw CommandError::backup_invalid_archive("backup preflight exceeded its five-minute processing limit");
}

CommandError map_preflight_error(const PreflightBudget& budget, CommandError error) {
  try {
    // The limits are tested again because a statement stopped by the probe surfaces as a database
    // error; this replaces it with the real cause, even when the error was a lock or a file error.
    check_preflight_budget(budget);
  } catch (CommandError& limit) {
    return std::move(limit);
  }
  if (error.code.starts_with("fs/") || error.code == error_code::db_locked) return error;
  return rewrap_app_error(error_code::backup_invalid_archive, "backup preflight rejected", std::move(error));
}

void preflight_backup_data(sql::Connection& conn, const UnpackedArchive& archive, const PreflightBudget& budget,
                           PreflightSummary& summary) {
  const DataRuleReading reading{error_code::backup_invalid_archive, false, [&] { check_preflight_budget(budget); }};
  summary.counts = check_backup_data(conn, {archive.manifest.files, archive.stage.directory()}, reading);
}

const std::string& add_plugin_restore_owner(PluginRestoreOwners& owners, std::string_view id) {
  if (!plugins::is_valid_plugin_id(id)) throw plugin_restore_owners_error();
  // The lookup comes before the size test, so an id already present is still accepted when the set
  // is full. The returned reference stays valid while its entry remains, since std::set never
  // moves its nodes.
  if (const auto it = owners.find(id); it != owners.end()) return *it;
  if (owners.size() >= kMaxPluginRestoreOwners) throw plugin_restore_owners_error();
  return *owners.emplace(id).first;
}

CommandError plugin_restore_owners_error() {
  return CommandError::backup_incomplete("invalid or excessive plugin restore owners");
}

PreflightedBackup preflight_backup_database(UnpackedArchive archive, BackupTaskControl cancel, TaskClock clock) {
  // The flag is copied here, not moved, because the result takes it over at the end.
  const PreflightBudget budget = start_preflight_budget(cancel, std::move(clock));
  try {
    if (archive.manifest.schema_version != kBackupSchemaVersion)
      throw CommandError::backup_invalid_archive("backup schema is not supported by this build");
    check_preflight_budget(budget);
    const std::filesystem::path path = archive.stage.directory() / std::string(kBackupDatabaseMember);
    check_rollback_header(read_sqlite_header(path));
    sql::Connection conn = db::open_hardened_side_connection(path, [&](sql::Connection& c) {
      install_preflight_probe(c, budget.cancel, budget.deadline, budget.clock);
    });
    if (db::query_integrity_check(conn) != "ok")
      throw CommandError::backup_invalid_archive("backup SQLite integrity check failed");
    PreflightSummary summary;
    summary.tables = preflight_backup_schema(conn, archive.manifest, budget);
    preflight_backup_data(conn, archive, budget, summary);
    check_preflight_budget(budget);
    // The connection outlives this budget; with the probe left on, later statements would be
    // stopped once the deadline passed.
    conn.set_progress_handler(0, {});
    return PreflightedBackup{std::move(archive), std::move(summary), std::move(cancel), std::move(conn)};
  } catch (CommandError& e) {
    // The connection, local to the try block, is already closed here, while the archive parameter
    // and its stage last until the function is left.
    throw map_preflight_error(budget, std::move(e));
  }
}

}  // namespace qm::backup
