#include "db/database.h"

#include <sqlite3.h>

#include <system_error>

#include "core/file_locks.h"
#include "core/log.h"
#include "db/domain_sql.h"
#include "db/local_device.h"
#include "db/schema_queries.h"
#include "db/sql_functions.h"

namespace qm::db {

namespace {

// Read-write, created when missing, URI file names accepted; no per-connection mutex inside SQLite,
// because the lock of `Db` already serialises every use of the connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// The highest version of the first stage: migration 24 adds the cover columns that the legacy cover
// move needs and 25 drops the cover_url column it reads, so the move runs between them.
constexpr std::int64_t kFirstStageVersion = 24;

bool restore_journal_present(const DataDir& data_dir) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(data_dir.join(kFullRestoreJournalDir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw map_io_error(ec);
  return std::filesystem::exists(status);
}

// The count and byte total of a plugin's documents outside the host's '_' collections, answered from an
// index alone: it holds only the counted rows, each with its document's byte length beside the plugin id,
// so the usage neither tests every collection name nor reads every document from the table. Partial and
// on an expression, no other statement uses it.
constexpr std::string_view kPluginDocumentUsageIndexSql =
    "CREATE INDEX IF NOT EXISTS ix_plugin_documents_usage ON plugin_documents (plugin_id, "
    "length(CAST(json AS BLOB))) WHERE collection GLOB '[a-z0-9]*'";

// Earlier builds registered a live row under the empty key, with no file, for every virtual book; no
// blob can have that key, and a live row without a file fails every backup capture. Its push-state row
// goes with it (the foreign key cascades).
void remove_unkeyed_blob_row(sql::Connection& conn) {
  conn.exec("DELETE FROM blob_objects WHERE key = '' AND storage_uri IS NULL AND deleted_at IS NULL");
  if (conn.changes() > 0) log::info(kStorageBlobsTarget, "removed the registered blob row of the empty key");
}

// The indexes the open creates after the migrations, in this order, and then the library's book event
// indexes. Steps of the open rather than migrations, so the schema version stays 53, and a database
// that has one already is left as it is.
constexpr std::string_view kIndexesAfterMigrations[] = {kEventAggregateIndexSql, kPluginDocumentUsageIndexSql};

}  // namespace

void ensure_indexes_after_migrations(sql::Connection& conn) {
  for (const std::string_view sql : kIndexesAfterMigrations) conn.exec(sql);
  required_part(installed_domain_sql().ensure_book_event_indexes, "ensure_book_event_indexes")(conn);
}

void apply_connection_pragmas(sql::Connection& conn) {
  // The journal-mode statement reads the file under a lock, and another process (a reader of the file,
  // the last connection of another program checkpointing its log) may hold one for a moment: without a
  // busy handler yet, that moment would fail the whole start with "database is locked".
  sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs);
  (void)query_set_journal_mode_wal(conn);
  conn.exec(kConnectionPragmaBatch);
}

void ensure_event_aggregate_index(sql::Connection& conn) { conn.exec(kEventAggregateIndexSql); }

void recover_interrupted_restore_files(sql::Connection& conn, const DataDir& data_dir,
                                       const FullRestoreRecovery& recovery) {
  try {
    if (recovery) {
      recovery(conn, data_dir);
    } else if (restore_journal_present(data_dir)) {
      throw internal_error(
          "an interrupted full restore is recorded in full-restore-v1, but this build cannot recover it");
    }
  } catch (const CommandError& e) {
    log::error(kStorageBlobsTarget, "full backup file recovery failed: {}", e.display());
    throw;
  }
}

OpenedDatabase open_database(const std::filesystem::path& data_dir_path, const OpenDatabaseHooks& hooks) {
  create_data_dir(data_dir_path);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(data_dir_path, ec);
  DataDir data_dir(ec ? data_dir_path : absolute);

  // A file system without working locks fails SQLite's first lock with "database is locked" (after the
  // whole busy wait) or "disk I/O error": it is named as the cause, at once, before SQLite begins (before
  // any connection of the process opens the file, whose locks the probe's close would let go of).
  check_record_locks(data_dir.join(kDatabaseFileName), data_dir.path());
  sql::Connection conn = sql::Connection::open(data_dir.join(kDatabaseFileName).string(), kOpenFlags);
  apply_connection_pragmas(conn);
  register_sql_functions(conn);
  recover_interrupted_restore_files(conn, data_dir, hooks.run_full_restore_journal);
  run_schema_migrations(conn, kFirstStageVersion, hooks.migrations);
  run_legacy_cover_move(conn, data_dir.path(), hooks.migrations);
  run_schema_migrations(conn, kNoSchemaVersionLimit, hooks.migrations);
  ensure_indexes_after_migrations(conn);
  remove_unkeyed_blob_row(conn);
  run_inline_blob_move(conn, data_dir.path(), hooks.migrations);
  (void)ensure_local_device(conn);
  return OpenedDatabase{std::move(conn), std::move(data_dir)};
}

}  // namespace qm::db