/*
 * Brings a database up to a target version by walking a table of migrations in order, and carries
 * out two data moves that run outside the migration transactions. What runs is decided by the
 * highest version in schema_migrations, so repeating a run with the same target applies nothing.
 * The moves look at the tables themselves instead: each hands over to its hook when there is one,
 * and otherwise either finds nothing to move or throws.
 */
#include "db/schema.h"

#include <string>
#include <vector>

#include "core/command_error.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "core/transaction.h"
#include "db/schema_parts.h"
#include "db/sql_functions.h"

namespace qm::db {
namespace {

constexpr std::string_view kLogTarget = "quire_mark_desktop_lib::storage::schema";

// Created by the runner before anything else. The text is stored in sqlite_schema as it stands here.
constexpr std::string_view kCreateSchemaMigrations = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
            version    INTEGER PRIMARY KEY,
            name       TEXT NOT NULL,
            applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
         );)sql";

// No row reads as false, and the column is then not touched.
bool query_flag(sql::Connection& conn, std::string_view sql) {
  sql::Statement st = conn.prepare(sql);
  return st.step() && st.column_int64(0) != 0;
}

std::vector<Migration> assemble_table() {
  std::vector<Migration> all;
  // The runner does not sort, so the order of the parts here is the order of application.
  for (auto part : {migrations::migrations_01_to_12(), migrations::migrations_13_to_29(),
                    migrations::migrations_30_to_47(), migrations::migrations_48_to_53()}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// One migration, one transaction: its effects and its schema_migrations row commit together or not at
// all. Only a transaction this function began is rolled back.
void apply_migration(sql::Connection& conn, const Migration& m, const MigrationSeams& seams) {
  // Stays false when BEGIN itself fails, for example inside a transaction the caller has open,
  // which a rollback here would destroy.
  bool begun = false;
  try {
    conn.exec("BEGIN DEFERRED");
    begun = true;
    if (!m.sql.empty()) conn.exec(m.sql);
    if (m.post_step) m.post_step(conn, seams);
    // `version` is the primary key, so a version listed twice in one run fails here the second
    // time and its effects are rolled back.
    sql::Statement record = conn.prepare("INSERT INTO schema_migrations (version, name) VALUES (?1, ?2)");
    record.bind(1, m.version).bind(2, m.name).run();
    conn.exec("COMMIT");
  } catch (...) {
    // The migration's own error is the one to report.
    if (begun) sql::rollback_if_open(conn);
    throw;
  }
}

}  // namespace

std::span<const Migration> schema_migration_list() {
  // Built on the first call and kept until the program ends, so the returned span stays valid.
  static const std::vector<Migration> table = assemble_table();
  return table;
}

std::int64_t current_schema_version(sql::Connection& conn) {
  sql::Statement st = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  // An aggregate without GROUP BY yields one row even from an empty table.
  st.step();
  return st.column_int64(0);
}

void run_migration_list(sql::Connection& conn, std::span<const Migration> migrations,
                        std::int64_t target_version, const MigrationSeams& seams) {
  // Has to come before the version is read, which would fail on a missing table.
  conn.exec(kCreateSchemaMigrations);
  // Read once: a gap below the recorded maximum is never filled.
  const std::int64_t current = current_schema_version(conn);
  // With 54 recorded, a run to target 24 stays silent and an unlimited one warns. Nothing returns
  // early: the loop skips the built-in versions because none is above 54.
  if (current > kLatestSchemaVersion && target_version >= kLatestSchemaVersion) {
    log::warn(kLogTarget,
              "database schema version {} is newer than this build's {}; no migration is applied and the "
              "schema is kept as it is",
              current, kLatestSchemaVersion);
  }
  for (const Migration& m : migrations) {
    // With 24 recorded and target 53, versions 25 to 53 run.
    if (m.version <= current || m.version > target_version) continue;
    apply_migration(conn, m, seams);
  }
}

void run_schema_migrations(sql::Connection& conn, std::int64_t target_version, const MigrationSeams& seams) {
  run_migration_list(conn, schema_migration_list(), target_version, seams);
}

bool books_have_cover_url(sql::Connection& conn) {
  return query_flag(conn, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('books') WHERE name = 'cover_url')");
}

bool legacy_blob_table_exists(sql::Connection& conn) {
  return query_flag(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'blobs')");
}

void drop_legacy_blob_table(sql::Connection& conn) {
  conn.exec("DROP TABLE blobs;");
  // SQLite refuses VACUUM inside a transaction, so the caller must have none open. It can also
  // renumber implicit rowids, hence the index rebuild after it.
  conn.exec("VACUUM;");
  rebuild_annotations_fts(conn);
}

void run_legacy_cover_move(sql::Connection& conn, const std::filesystem::path& data_dir,
                           const MigrationSeams& seams) {
  if (seams.migrate_legacy_cover_urls) {
    seams.migrate_legacy_cover_urls(conn, data_dir);
    return;
  }
  // Must come first: the next query names cover_url and would not prepare without that column.
  if (!books_have_cover_url(conn)) return;
  if (query_flag(conn,
                 "SELECT EXISTS(SELECT 1 FROM books WHERE cover_status = 'legacy' AND cover_url IS NOT NULL)")) {
    throw internal_error(
        "migrate_legacy_cover_urls is not available, but books hold inline covers that must move into the "
        "blob store");
  }
}

void run_inline_blob_move(sql::Connection& conn, const std::filesystem::path& data_dir,
                          const MigrationSeams& seams) {
  if (seams.migrate_inline_blobs) {
    seams.migrate_inline_blobs(conn, data_dir);
    return;
  }
  // Also the normal exit on later opens, once the table has been dropped.
  if (!legacy_blob_table_exists(conn)) return;
  if (query_flag(conn, "SELECT EXISTS(SELECT 1 FROM blobs)")) {
    throw internal_error(
        "migrate_inline_blobs is not available, but the legacy table blobs holds rows that must move into "
        "blob files");
  }
  // An empty legacy table: the move has no file to write and ends as it always does.
  drop_legacy_blob_table(conn);
}

}  // namespace qm::db
