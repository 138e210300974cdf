// open_database: brings the one database of the application up, once, at start-up. It creates the data
// directory (mode 0700), opens "quire-mark.db" in it, applies the connection settings, registers the
// SQL functions, finishes an interrupted full restore, runs the migrations in two stages around the
// legacy cover move, moves legacy inline blobs, and creates or refreshes the local device row.
//
// It runs on the setup thread before `Db` exists, so it owns the connection outright; the caller then
// wraps the returned connection in `Db` and the directory in `DataDir`. Every step fails with its
// CommandError; the connection is closed before the error leaves.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/sqlite.h"
#include "db/data_dir.h"
#include "db/schema.h"

namespace qm::db {

inline constexpr std::string_view kDatabaseFileName = "quire-mark.db";
// The folder of an interrupted full restore inside the data directory (its journal is "ready.json").
inline constexpr std::string_view kFullRestoreJournalDir = "full-restore-v1";
// Applied as one batch right after the journal mode, exactly as written. Temporary tables, indexes
// and statement journals stay in memory: spilled to temporary files, their writes cost a large share of
// every event commit.
inline constexpr int kBusyTimeoutMs = 5000;  // the busy_timeout of the batch below
inline constexpr std::string_view kConnectionPragmaBatch =
    "PRAGMA synchronous = NORMAL;\n         PRAGMA busy_timeout = 5000;\n         PRAGMA foreign_keys = ON;"
    "\n         PRAGMA temp_store = MEMORY;";
inline constexpr std::string_view kStorageBlobsTarget = "quire_mark_desktop_lib::storage::blobs";

// `run_full_restore_journal`: finishes or rolls back the full restore recorded under "full-restore-v1"
// (files and rows), and returns at once when there is none. Belongs to the restore subsystem, which
// installs it; throws CommandError.
using FullRestoreRecovery = std::function<void(sql::Connection& conn, const DataDir& data_dir)>;

// The seams through which the open reaches work owned by the domains above the database. Every member
// may be empty: the open then does the step itself where there is nothing to do (no "full-restore-v1"
// folder; see MigrationSeams for the rest) and fails with an "internal" CommandError naming the missing
// step where there is.
struct OpenDatabaseHooks {
  FullRestoreRecovery run_full_restore_journal;
  MigrationSeams migrations;
};

struct OpenedDatabase {
  sql::Connection connection;
  DataDir data_dir;
};

// Opens the database in `data_dir` (the resolved application data directory). The steps, in order:
// create the directory; check that its file system gives record locks (core/file_locks.h); open
// "quire-mark.db" read-write, created when missing, URI names accepted, without SQLite's own mutex;
// apply_connection_pragmas; register_sql_functions; the interrupted-restore recovery; migrations up to 24;
// the legacy cover move; the remaining migrations; ensure_event_aggregate_index; the plugin-document
// usage index; the book event indexes (DomainSql); the removal of a live blob row of the empty key
// without a file; the legacy inline-blob move; ensure_local_device.
OpenedDatabase open_database(const std::filesystem::path& data_dir, const OpenDatabaseHooks& hooks = {});

// The busy timeout, "PRAGMA journal_mode = WAL" (the mode it answers is read and not checked), then
// kConnectionPragmaBatch.
void apply_connection_pragmas(sql::Connection& conn);

// The index that lets the change-feed trigger of `domain_events` find the earlier events of an
// aggregate ("WHERE aggregate_id = NEW.aggregate_id AND type IN (…)") without reading every event of
// those types: without it each write costs more the longer the log grows. A step of the open after the
// migrations, not a migration: the schema version stays 53, and a database that has it already (a newer
// build, a restored backup) is left as it is.
inline constexpr std::string_view kEventAggregateIndexSql =
    "CREATE INDEX IF NOT EXISTS ix_domain_events_aggregate_id_type ON domain_events (aggregate_id, type)";
void ensure_event_aggregate_index(sql::Connection& conn);

// The steps of the open right after the migrations: ensure_event_aggregate_index, the plugin-document
// usage index and the book event indexes (DomainSql). Every database the open leaves behind has them, so
// a schema built to compare with one runs them too.
void ensure_indexes_after_migrations(sql::Connection& conn);

// Step 7 of the open: runs the recovery hook when it is installed. Without one it does nothing when the
// data directory holds no "full-restore-v1" entry, and fails with "internal" when it does, rather than
// migrating over a half-restored database. A failure is logged at error level under the blobs target as
// "full backup file recovery failed: [code] message" and thrown unchanged.
void recover_interrupted_restore_files(sql::Connection& conn, const DataDir& data_dir,
                                       const FullRestoreRecovery& recovery);

}  // namespace qm::db