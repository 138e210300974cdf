// The preflight of an unpacked backup: before restore planning reads the staged "database.sqlite", it is
// proven a sound, self-contained SQLite file of exactly this build's schema and migration history, with
// every value in its declared storage class (and valid JSON where a column holds JSON), the row counts
// the manifest declares, and data that agrees with the archive's other members (blobs, credentials,
// plugin trees, virtual books). All within five minutes and the task's cancel flag.
//
// The database is opened on the hardened read-only side connection (db/side_connection.h) with the
// preflight probe watching every statement from the first pragma on, so nothing stored in the file runs
// as code, nothing is written, and a long statement stops within 1,000 virtual-machine instructions of
// a cancel or of the deadline. The connection comes back inside its read transaction, without the probe.
//
// Runs on one blocking-pool thread inside the open command, never taking `Db`. Every failure passes
// through map_preflight_error: "backup/cancelled" "backup preflight cancelled" once the flag is raised,
// "backup/invalid-archive" "backup preflight exceeded its five-minute processing limit" once the
// deadline has passed, "fs/…" and "db/locked" unchanged, and everything else "backup/invalid-archive"
// with its message behind "backup preflight rejected: ".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backup/archive_reader.h"
#include "backup/backup_tasks.h"
#include "backup/opened_backup.h"
#include "core/command_error.h"
#include "core/sqlite.h"

namespace qm::backup {

// The processing limit of one preflight.
inline constexpr std::chrono::seconds kPreflightTimeLimit{300};
// The schema version of the newest migration of this build, the only one an archive may carry.
inline constexpr std::int64_t kBackupSchemaVersion = 53;

// The limits every step checks: the task's cancel flag (read only) and the deadline on `clock`.
struct PreflightBudget {
  BackupTaskControl cancel;
  TaskClockPoint deadline{};
  TaskClock clock;
};

// A budget ending kPreflightTimeLimit after `clock`'s now (the steady clock when empty).
PreflightBudget start_preflight_budget(BackupTaskControl cancel, TaskClock clock = {});

// "backup/cancelled" "backup preflight cancelled" when the flag is raised (tested first), else
// "backup/invalid-archive" "backup preflight exceeded its five-minute processing limit" once the clock has
// reached the deadline.
void check_preflight_budget(const PreflightBudget& budget);
// The error mapping of every preflight failure (see above).
CommandError map_preflight_error(const PreflightBudget& budget, CommandError error);

// The counts the preflight gathers: rows per table (by name, in byte order) and the data counts.
struct PreflightSummary {
  std::map<std::string, std::uint64_t> tables;
  PreflightCounts counts;
};

// A preflighted archive. Members are declared so that the connection closes before the stage goes.
struct PreflightedBackup {
  UnpackedArchive archive;
  PreflightSummary summary;
  BackupTaskControl cancel;
  sql::Connection source;  // read-only, on the staged database, in its read transaction, no probe
};

// The whole preflight (the manifest's schema version first, before the file is looked at; then the
// header, the hardened open, "PRAGMA integrity_check(1)", the schema and the data). Takes the archive
// over; on failure it is dropped with its stage.
PreflightedBackup preflight_backup_database(UnpackedArchive archive, BackupTaskControl cancel, TaskClock clock = {});

// ---- the schema preflight -----------------------------------------------------------------------------

// One row of sqlite_schema.
struct ArchiveSchemaEntry {
  std::string type;
  std::string tbl_name;
  std::optional<std::string> sql;
  friend bool operator==(const ArchiveSchemaEntry&, const ArchiveSchemaEntry&) = default;
};
using ArchiveSchema = std::map<std::string, ArchiveSchemaEntry>;

// "SELECT name,type,tbl_name,sql FROM sqlite_schema ORDER BY name LIMIT 4097", bounded before anything is
// kept: "SQLite schema metadata exceeds limit" (a name, type or table name over 1,024 bytes, SQL over
// 262,144, all texts over 4,194,304), "duplicate or excessive SQLite schema objects" (a repeated name, a
// 4,097th object).
ArchiveSchema read_archive_schema(sql::Connection& conn);

// The schema this build's open leaves behind, built in a private in-memory database: every migration,
// the open's indexes after them, then "ANALYZE;". `exempt` receives the names an archive may lack:
// "blobs", "sqlite_autoindex_blobs_1", "sqlite_stat1", "sqlite_stat4" and the indexes the open adds
// after the migrations (an archive made before one existed lacks it).
ArchiveSchema build_expected_schema(std::set<std::string>& exempt);

// Schema, migration history, storage classes and JSON, row counts against the manifest, the legacy
// blob table, unfinished plugin updates and "PRAGMA foreign_key_check". The row count per table.
std::map<std::string, std::uint64_t> preflight_backup_schema(sql::Connection& conn, const BackupManifest& manifest,
                                                             const PreflightBudget& budget);

// ---- the data preflight -------------------------------------------------------------------------------

// The rules of backup/data_rules.h over the staged database and the archive's members, each refusal
// with the rule's text alone ("backup/invalid-archive" unless it has a code of its own), the budget
// checked before every row; fills the four counts of `summary`.
void preflight_backup_data(sql::Connection& conn, const UnpackedArchive& archive, const PreflightBudget& budget,
                           PreflightSummary& summary);

// An ordered set of plugin ids, at most 10,000 entries.
using PluginRestoreOwners = std::set<std::string, std::less<>>;
inline constexpr std::size_t kMaxPluginRestoreOwners = 10'000;
// The id as stored in `owners` (inserted when new). "backup/incomplete" "invalid or excessive plugin
// restore owners" for an id the plugin id rule refuses, or a new one beyond the 10,000th.
const std::string& add_plugin_restore_owner(PluginRestoreOwners& owners, std::string_view id);
// That refusal: "backup/incomplete" "invalid or excessive plugin restore owners".
CommandError plugin_restore_owners_error();

}  // namespace qm::backup
