/*
 * Builds a planned restore from two staging directories, one with the backup's database and one
 * with the target snapshot and the plan database. The constructor creates the files, opens the
 * connections the restore keeps and lays out the plan tables. The SQL helpers and lookups then
 * open short-lived connections by path, so they do not depend on who owns the restore. plan_table
 * does use the restore's own connections and must therefore run before park, which gives the
 * restore away.
 */
#include "restore/2_review/planned_restore_fixture.h"

#include <sqlite3.h>

#include <stdexcept>

#include "backup/opened_backup.h"
#include "restore/base/row_key.h"
#include "restore/base/row_statements.h"
#include "db/query.h"
#include "restore/base/plan_side_databases.h"
#include "restore/1_plan/row_scan.h"
#include "restore/1_plan/target_snapshot.h"
#include "restore/2_review/review_pages.h"

namespace qm::restore::testing {

namespace {

sql::Connection open_fixture_file(const std::filesystem::path& path, int flags) {
  sql::Connection conn = sql::Connection::open(path.string(), flags);
  // Other connections to the same file may be open, so a statement that meets a lock waits up to
  // five seconds instead of failing at once.
  conn.exec("PRAGMA busy_timeout = 5000");
  return conn;
}

void exec_on_file(const std::filesystem::path& path, std::string_view sql) {
  open_fixture_file(path, SQLITE_OPEN_READWRITE).exec(sql);
}

bool has_table(sql::Connection& conn, const std::string& table) {
  for (const std::string& name : list_main_tables(conn))
    if (name == table) return true;
  return false;
}

}  // namespace

PlannedRestoreFixture::PlannedRestoreFixture(const std::filesystem::path& staging_root) : staging_(staging_root) {
  backup::BackupStage source_stage = backup::create_backup_stage(staging_);
  backup::BackupStage plan_stage = backup::create_backup_stage(staging_);
  // The paths are copied out now because both stages are moved into the restore further down.
  source_path_ = source_stage.directory() / std::string(backup::kBackupDatabaseMember);
  target_path_ = plan_stage.directory() / std::string(kTargetSnapshotName);
  plan_path_ = plan_stage.directory() / std::string(kEventPlanName);
  // Opening with the create flag and dropping the connection leaves an empty file, which SQLite
  // reads as a database without tables. The read-only opens below need it, since they do not
  // create a missing file.
  open_fixture_file(source_path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  open_fixture_file(target_path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);

  backup::OpenedBackup opened(std::move(source_stage), {}, backup::BackupManifest{},
                              open_fixture_file(source_path_, SQLITE_OPEN_READONLY), nullptr, {});
  restore_ = std::make_unique<PlannedRestore>(std::move(opened), std::move(plan_stage));
  restore_->target = open_fixture_file(target_path_, SQLITE_OPEN_READONLY);
  restore_->plan = open_event_plan_database(plan_path_);
  create_event_plan_tables(restore_->plan);
  // Needs the tables from the line before, as the revision is a row in one of them.
  insert_row_decision_revision(restore_->plan);
  create_backup_review_table(restore_->plan);
}

void PlannedRestoreFixture::source_sql(std::string_view sql) const { exec_on_file(source_path_, sql); }
void PlannedRestoreFixture::target_sql(std::string_view sql) const { exec_on_file(target_path_, sql); }
void PlannedRestoreFixture::plan_sql(std::string_view sql) const { exec_on_file(plan_path_, sql); }

void PlannedRestoreFixture::plan_table(const std::string& table, RowPolicy policy) {
  PlannedRestore& r = *restore_;
  const backup::Checkpoint no_checkpoint = [] {};
  PlannedTable planned{{}, policy};
  if (has_table(r.opened.source, table)) {
    scan_backup_rows(r.opened.source, r.plan, table, read_table_columns(r.opened.source, table), policy,
                     ScanSide::Source, no_checkpoint);
  }
  if (has_table(r.target, table)) {
    scan_backup_rows(r.target, r.plan, table, read_table_columns(r.target, table), policy, ScanSide::Target,
                     no_checkpoint);
  }
  // Counts what the scans left in row_matches, so it has to follow both of them.
  planned.plan.comparisons = count_row_comparisons(r.plan, table, no_checkpoint);
  // The table is recorded even if neither side has it. Tests use this to plan a name without rows
  // and write its row_matches entries by hand.
  r.tables[table] = planned;
}

std::int64_t PlannedRestoreFixture::entry_id(std::string_view table, const sql::Value& key) const {
  RowKey row_key;
  // The key is the number of key columns, here 1, followed by the encoded value. It must match the
  // bytes stored by the scan, including the value's type, or the lookup finds nothing and this
  // throws.
  append_row_key_count(row_key, 1);
  encode_row_key_value(row_key, key);
  sql::Connection plan = open_fixture_file(plan_path_, SQLITE_OPEN_READWRITE);
  const std::optional<std::int64_t> id = query_row_match_entry_id(plan, table, row_key);
  if (!id) throw std::runtime_error("the row is not part of the plan");
  return *id;
}

std::string PlannedRestoreFixture::revision() const {
  sql::Connection plan = open_fixture_file(plan_path_, SQLITE_OPEN_READWRITE);
  sql::Statement st = plan.prepare("SELECT revision FROM row_decision_state WHERE id=1");
  return db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
}

void PlannedRestoreFixture::park(const backup::BackupTasks& tasks, std::string_view owner, std::string_view task_id) {
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, owner, task_id});
  // The flag is taken before the guard is moved into the parked task. The restore is moved as
  // well, so park can be called once for each fixture.
  restore_->opened.cancel = guard.control();
  backup::park_backup_task(std::move(guard),
                           backup::BackupTaskState(backup::BackupTaskPhase::ImportPlanned, std::move(restore_)));
}

}  // namespace qm::restore::testing
