/*
 * Builds two SQLite databases, turns them into a parked restore plan, then edits and reads that
 * plan from the outside. The constructor gives both files the same schema, source_sql and
 * library_sql fill them, and plan() copies the one, snapshots the other and scans both into a plan
 * database. The later methods share no connection with the parked task: they open the plan
 * database by its path, which plan() sets, so plan() has to run first.
 */
#include "support/row_check_fixture.h"

#include <sqlite3.h>

#include <memory>
#include <ostream>

#include "backup/backup_progress.h"
#include "backup/opened_backup.h"
#include "core/transaction.h"
#include "core/uuid.h"
#include "db/query.h"
#include "restore/base/planned_restore.h"
#include "restore/base/row_key.h"
#include "restore/base/row_policy.h"
#include "restore/base/row_statements.h"
#include "restore/1_plan/row_scan.h"
#include "restore/1_plan/target_snapshot.h"
#include "support/child_process.h"

namespace qm::restore::testing {

namespace fs = std::filesystem;

void run_sqlite3(const fs::path& path, std::string_view sql) {
  // With -bail the shell stops at the first failing statement and exits non-zero, so the status
  // check below catches an error anywhere in the script.
  shell::testing::ChildProcess sqlite_shell("/usr/bin/sqlite3", {"-bail", path.string()}, {{"PATH", "/usr/bin:/bin"}});
  sqlite_shell.write_line(std::string(sql));
  sqlite_shell.close_stdin();
  // Closing stdin ends the script, and reading the output to its end keeps the child from blocking
  // on a full pipe before wait().
  while (sqlite_shell.read_line()) {
  }
  EXPECT_EQ(sqlite_shell.wait(), 0) << sqlite_shell.stderr_text();
  EXPECT_EQ(sqlite_shell.stderr_text(), "");
}

// The column count goes in front of the value, so a one-column key is the count 1 followed by the
// encoded value. entry_id() looks rows up by these bytes.
std::vector<std::uint8_t> single_row_key(const sql::Value& key) {
  RowKey out;
  append_row_key_count(out, 1);
  encode_row_key_value(out, key);
  return out;
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails. Absent optionals
// print as NULL, as in {3, kind, notes, 7, NULL}.
void PrintTo(const IssueRow& row, std::ostream* os) {
  *os << "{" << row.id << ", " << row.kind << ", " << row.table << ", "
      << (row.entry_id ? std::to_string(*row.entry_id) : "NULL") << ", " << row.related_table.value_or("NULL") << "}";
}

namespace {

sql::Connection open_fixture_database(const fs::path& path) {
  sql::Connection conn = sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The timeout belongs to the connection, not to the file, so it is set on every open. A lock
  // held by another connection is then waited for up to five seconds instead of failing at once.
  conn.exec("PRAGMA busy_timeout = 5000");
  return conn;
}

// The table's policy in the catalogue, or domain-state for the fixture's own tables.
RowPolicy fixture_table_policy(std::string_view table) {
  for (const TablePolicy& entry : table_policies()) {
    if (entry.table == table) return entry.policy;
  }
  return RowPolicy::DomainState;
}

// A row counts when the backup has it and the library lacks it or holds a different one. The IS
// NULL test is needed because comparing with NULL gives NULL, which WHERE treats as no match.
// Digests A and NULL match, A and B match, A and A do not, NULL and B do not.
constexpr std::string_view kApplicableRowsClause =
    "policy IN ('domain-state','conversation-state','legacy-data','review-settings','virtual-bindings',"
    "'roaming-preferences') AND source_digest IS NOT NULL AND (target_digest IS NULL OR source_digest!=target_digest)";

}  // namespace

RowCheckFixture::RowCheckFixture(const backup::BackupTasks& tasks, fs::path staging_root)
    : tasks_(tasks),
      source_path_(root_.path() / "backup.sqlite"),
      library_path_(root_.path() / "library.sqlite"),
      staging_(staging_root.empty() ? root_.path() / "backup-staging-v1" : std::move(staging_root)) {
  open_fixture_database(source_path_).exec(kSchema);
  open_fixture_database(library_path_).exec(kSchema);
}

RowCheckFixture::~RowCheckFixture() {
  // The parked plan goes before its folders do.
  backup::cancel_backup_task(tasks_, kRowCheckWindow, kRowCheckTaskId);
}

// The connection is a temporary that ends with the statement, so none of these edits leaves one
// open when plan() copies the file.
void RowCheckFixture::source_sql(std::string_view sql) const { open_fixture_database(source_path_).exec(sql); }
void RowCheckFixture::library_sql(std::string_view sql) const { open_fixture_database(library_path_).exec(sql); }

std::string RowCheckFixture::plan(bool source_in_read_transaction) {
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks_, kRowCheckWindow, kRowCheckTaskId});
  backup::BackupStage opened_stage = backup::create_backup_stage(staging_);
  // The path is taken now because opened_stage is moved into the OpenedBackup below.
  staged_source_ = opened_stage.directory() / backup::kBackupDatabaseMember;
  fs::copy_file(source_path_, staged_source_);
  sql::Connection source = sql::Connection::open(staged_source_.string(), SQLITE_OPEN_READONLY);
  if (source_in_read_transaction) {
    // A plain BEGIN takes no lock in SQLite; the transaction starts reading at its first SELECT.
    // Stepping one here fixes the view of the source, and it lasts beyond the statement until the
    // transaction ends.
    source.exec("BEGIN");
    sql::Statement first_read = source.prepare("SELECT count(*) FROM sqlite_schema");
    first_read.step();
  }
  backup::OpenedBackup opened(std::move(opened_stage), {}, backup::BackupManifest{}, std::move(source), guard.control(),
                              backup::PreflightCounts{});

  backup::BackupStage stage = backup::create_backup_stage(staging_);
  plan_stage_ = stage.directory();
  auto planned = std::make_unique<PlannedRestore>(std::move(opened), std::move(stage));
  backup::PhaseReporter reporter = backup::start_phase_reporter(tasks_, [](const std::string&) { return true; });
  const SnapshotProgress progress{reporter, guard};
  {
    // The library is open only while the snapshot is made. The scans below read the snapshot, so
    // later edits of the library do not reach the plan.
    sql::Connection live = open_fixture_database(library_path_);
    planned->target = snapshot_restore_target(live, plan_stage_ / kTargetSnapshotName, progress);
  }
  planned->plan = open_event_plan_database(plan_stage_ / kEventPlanName);
  create_event_plan_tables(planned->plan);
  create_backup_review_table(planned->plan);
  const backup::Checkpoint checkpoint = [&] {
    backup::backup_progress_checkpoint(reporter, guard, backup::BackupPhase::comparingRows);
  };
  // One transaction around all tables commits the scanned rows together. The table list comes from
  // the backup, so a table found only in the library gets no entry.
  sql::in_deferred_transaction(planned->plan, [&] {
    for (const std::string& table : list_main_tables(planned->opened.source)) {
      PlannedTable entry;
      entry.policy = fixture_table_policy(table);
      entry.plan.source_rows = count_table_rows(planned->opened.source, table, progress);
      entry.plan.target_rows = count_table_rows(planned->target, table, progress);
      const auto source_columns = read_table_columns(planned->opened.source, table);
      // A table without a primary key is planned but never compared row by row.
      if (!primary_key_columns(source_columns).empty()) {
        scan_backup_rows(planned->opened.source, planned->plan, table, source_columns, entry.policy, ScanSide::Source,
                         checkpoint);
        scan_backup_rows(planned->target, planned->plan, table, read_table_columns(planned->target, table),
                         entry.policy, ScanSide::Target, checkpoint);
        // Comparisons are counted from what the two scans wrote to the plan database, so both
        // sides must be in before this.
        entry.plan.comparisons = count_row_comparisons(planned->plan, table, checkpoint);
      }
      planned->tables.emplace(table, entry);
    }
  });
  // The revision is written after the scan transaction and before the next call moves the plan
  // away.
  const std::string revision = insert_row_decision_revision(planned->plan);
  backup::park_backup_task(std::move(guard),
                           backup::BackupTaskState(backup::BackupTaskPhase::ImportPlanned, std::move(planned)));
  return revision;
}

sql::Connection RowCheckFixture::open_plan() const { return open_fixture_database(event_plan()); }

std::int64_t RowCheckFixture::entry_id(std::string_view table, const sql::Value& key) const {
  sql::Connection plan = open_plan();
  const std::optional<std::int64_t> id = query_row_match_entry_id(plan, table, single_row_key(key));
  // A missing row records a test failure and answers -1. EXPECT is used since ASSERT cannot return
  // from a function with a result.
  EXPECT_TRUE(id.has_value()) << table;
  return id.value_or(-1);
}

std::string RowCheckFixture::choose(std::string_view table, const sql::Value& key,
                                    std::optional<std::string_view> choice) const {
  const std::int64_t id = entry_id(table, key);
  sql::Connection plan = open_plan();
  const std::string revision = new_uuid_v4();
  // Choice and revision commit together, so no reader sees new choices under the old revision. An
  // immediate transaction takes the write lock at its start. An absent choice is bound as NULL and
  // clears the stored one.
  sql::in_immediate_transaction(plan, [&] {
    sql::Statement update = plan.prepare("UPDATE row_matches SET choice=?1 WHERE entry_id=?2");
    db::execute(update, {choice, id});
    sql::Statement renew = plan.prepare("UPDATE row_decision_state SET revision=?1 WHERE id=1");
    db::execute(renew, {revision});
  });
  return revision;
}

std::string RowCheckFixture::choose_all(std::string_view choice) const {
  sql::Connection plan = open_plan();
  const std::string revision = new_uuid_v4();
  sql::in_immediate_transaction(plan, [&] {
    // Rows outside the clause keep the choice they had. The revision is renewed even when no row
    // matches.
    sql::Statement update = plan.prepare("UPDATE row_matches SET choice=?1 WHERE " + std::string(kApplicableRowsClause));
    db::execute(update, {choice});
    sql::Statement renew = plan.prepare("UPDATE row_decision_state SET revision=?1 WHERE id=1");
    db::execute(renew, {revision});
  });
  return revision;
}

std::string RowCheckFixture::revision() const {
  sql::Connection plan = open_plan();
  return query_row_decision_revision(plan);
}

std::optional<RowStructureState> RowCheckFixture::stored_state(std::string_view revision) const {
  sql::Connection plan = open_plan();
  return query_row_structure_state(plan, revision);
}

std::vector<IssueRow> RowCheckFixture::issues() const {
  sql::Connection plan = open_plan();
  // The order by id lets a test compare the whole list with an expected one.
  sql::Statement st = plan.prepare("SELECT id,kind,table_name,entry_id,related_table FROM row_structure_issues ORDER BY id");
  return db::query_rows(st, {}, [](const db::Row& r) {
    return IssueRow{r.integer(0), r.text(1), r.text(2), r.optional_integer(3), r.optional_text(4)};
  });
}

std::vector<fs::path> RowCheckFixture::candidate_dirs() const {
  std::vector<fs::path> out;
  // Before plan() the path is empty, and a removed stage no longer exists; both answer an empty
  // list, where the directory iterator would throw.
  if (plan_stage_.empty() || !fs::exists(plan_stage_)) return out;
  for (const fs::directory_entry& entry : fs::directory_iterator(plan_stage_)) {
    if (entry.path().filename().string().starts_with("row-candidate-")) out.push_back(entry.path());
  }
  return out;
}

}  // namespace qm::restore::testing
