/*
 * Freezes a live SQLite database into a file of its own, so that later reads need not touch the
 * live connection, and offers two plain reads over any open database. The snapshot is made in a
 * fixed order: the file is created, its pages are copied through a writable connection, and that
 * connection is closed before the read-only one is opened and returned.
 */
#include "restore/1_plan/target_snapshot.h"

#include <sqlite3.h>

#include "db/schema_queries.h"
#include "restore/base/plan_side_databases.h"

namespace qm::restore {

namespace fs = std::filesystem;

sql::Connection snapshot_restore_target(sql::Connection& live, const fs::path& destination,
                                        const SnapshotProgress& progress) {
  // The copy holds the whole library: private to this user, and never written through a link.
  create_private_plan_file(destination);
  {
    sql::Connection copy = sql::Connection::open(
        destination.string(),
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    set_stage_database_writes(copy);
    copy_main_database(copy, live, kSnapshotStepPages, [&progress] {
      backup::backup_progress_checkpoint(progress.reporter, progress.guard, backup::BackupPhase::comparingEvents);
    });
    // The copied pages include the header, and with it WAL mode if the live database uses it.
    // Leaving WAL folds the log back into the file, so the read-only open below needs no side
    // files.
    sql::Statement mode = copy.prepare("PRAGMA journal_mode=DELETE");
    if (!mode.step()) throw map_db_error({std::nullopt, "Query returned no rows"});
  }
  sql::Connection frozen = sql::Connection::open(destination.string(), SQLITE_OPEN_READONLY);
  frozen.exec("PRAGMA trusted_schema=OFF; PRAGMA query_only=ON;");
  return frozen;
}

void copy_main_database(sql::Connection& destination, sql::Connection& source, int step_pages,
                        const backup::Checkpoint& checkpoint) {
  {
    sql::OnlineBackup backup(destination, "main", source, "main");
    for (;;) {
      backup::pass_checkpoint(checkpoint);
      const int rc = backup.step(step_pages);
      if (rc == SQLITE_OK) continue;
      if (rc == SQLITE_DONE) break;
      // The low byte of an extended code is its primary code, so SQLITE_BUSY_SNAPSHOT (517) also
      // matches: 517 & 0xff is 5, SQLITE_BUSY.
      if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
        throw CommandError::db_locked("Target review snapshot is locked");
      }
      throw destination.error(rc);
    }
    if (const int rc = backup.finish(); rc != SQLITE_OK) throw destination.error(rc);
  }
  backup::pass_checkpoint(checkpoint);
}

std::vector<std::string> list_main_tables(sql::Connection& conn) {
  sql::Statement stmt = conn.prepare(
      "SELECT name FROM pragma_table_list WHERE schema='main' AND name!='sqlite_schema' AND type IN "
      "('table','virtual','shadow') ORDER BY name");
  std::vector<std::string> names;
  while (stmt.step()) names.emplace_back(stmt.column_text(0));
  return names;
}

std::uint64_t count_table_rows(sql::Connection& conn, std::string_view table, const SnapshotProgress& progress) {
  // A table name cannot be bound as a parameter, so it goes into the text as a quoted identifier.
  sql::Statement stmt = conn.prepare("SELECT 1 FROM " + db::quote_sql_identifier(table));
  std::uint64_t rows = 0;
  while (stmt.step()) {
    backup::backup_progress_checkpoint(progress.reporter, progress.guard, backup::BackupPhase::comparingRows);
    ++rows;
  }
  return rows;
}

}  // namespace qm::restore
