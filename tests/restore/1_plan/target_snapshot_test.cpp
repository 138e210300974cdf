/*
 * Exercises the planning steps that turn a live database into a standalone copy, list and count
 * its tables, and record comparisons in a plan database. The fixture registers a backup task and
 * joins its guard to a phase reporter, so that the copy and the counts can both report progress
 * and notice a cancel. The snapshot tests work on real SQLite databases, on disk or in memory. The
 * plan database tests feed its tables rows they must accept or refuse, and run the event decision
 * through a table of cases.
 */
#include "restore/1_plan/target_snapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "restore/base/plan_side_databases.h"
#include "shell/clock.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;

namespace fs = std::filesystem;
using testing_support::TempDir;

// Members are built in declaration order, and later ones lean on earlier ones: tasks reads clock,
// guard registers with tasks, the reporter's callback uses sent and on_send, and progress is made
// from reporter and guard. Keep that order when adding a member.
class TargetSnapshotTest : public ::testing::Test {
 protected:
  TempDir tmp;
  shell::ManualClock clock;
  backup::BackupTasks tasks{[this] { return clock.now(); }};
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, "main", "0f8fad5b-d9cb-469f-a165-70867728950e"});
  std::vector<std::string> sent;
  // The reporter's callback looks this function up at each message, so a test can replace it after
  // construction and act in the middle of a running step.
  std::function<bool(const std::string&)> on_send = [](const std::string&) { return true; };
  backup::PhaseReporter reporter = backup::start_phase_reporter(tasks, [this](const std::string& text) {
    sent.push_back(text);
    return on_send(text);
  });
  SnapshotProgress progress{reporter, guard};

  // A live database in write-ahead-log mode with about 2 MiB of rows (more than one step of pages).
  sql::Connection live_database() {
    sql::Connection live = sql::Connection::open((tmp.path() / "quire-mark.db").string(),
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Each row holds 1000 characters, so 2000 rows give about 2,000,000 bytes of text. The journal
    // mode is stored in the file itself, so a plain copy of the pages would still be a
    // write-ahead-log database.
    live.exec("PRAGMA journal_mode=WAL; CREATE TABLE books(id INTEGER PRIMARY KEY, body TEXT);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
              "INSERT INTO books SELECT i, printf('%.1000c', 'x') FROM n;");
    return live;
  }
};

TEST_F(TargetSnapshotTest, AWalDatabaseBecomesOneReadOnlyFile) {
  sql::Connection live = live_database();
  // BEGIN alone takes no lock or snapshot in SQLite; the first step of the count does. The reset
  // ends that statement but leaves the read transaction open, so the copy is made while the live
  // connection is inside one.
  live.exec("BEGIN");
  sql::Statement read = live.prepare("SELECT count(*) FROM books");
  ASSERT_TRUE(read.step());
  read.reset();
  const fs::path target = tmp.path() / "target.sqlite";
  sql::Connection copy = snapshot_restore_target(live, target, progress);
  live.exec("COMMIT");

  // The copy is still open here, which is when a database in write-ahead-log mode would have these
  // two files beside it.
  EXPECT_FALSE(fs::exists(tmp.path() / "target.sqlite-wal"));
  EXPECT_FALSE(fs::exists(tmp.path() / "target.sqlite-shm"));
  std::ifstream in(target, std::ios::binary);
  char header[20];
  in.read(header, 20);
  // Byte 18 of a SQLite header is the write version: 1 for a rollback journal, 2 for write-ahead
  // logging. Twenty bytes are therefore enough to read.
  EXPECT_EQ(header[18], 1);  // rollback journal
  sql::Statement count = copy.prepare("SELECT count(*) FROM books");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 2000);
  EXPECT_EQ(count_table_rows(copy, "books", progress), 2000u);
  // A row change and a schema change are both tried; the message is SQLite's own text for a
  // read-only database.
  EXPECT_EQ(error_of([&] { copy.exec("DELETE FROM books"); }).message, "attempt to write a readonly database");
  EXPECT_EQ(error_of([&] { copy.exec("CREATE TABLE t(x)"); }).message, "attempt to write a readonly database");
  // Messages are JSON text, so the phase name arrives with its quotes.
  EXPECT_EQ(sent.front(), "\"comparingEvents\"");
}

TEST_F(TargetSnapshotTest, ACancelDuringTheCopyStopsIt) {
  sql::Connection live = live_database();
  // Cancels from inside the first progress message, so the task is already running when the flag
  // goes up.
  on_send = [this](const std::string&) {
    backup::cancel_backup_task(tasks, "main", std::nullopt);
    return true;
  };
  EXPECT_EQ(error_of([&] { snapshot_restore_target(live, tmp.path() / "target.sqlite", progress); }),
            CommandError("backup/cancelled", "Backup task cancelled"));
  // A single message shows that nothing more was announced after the cancel.
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(TargetSnapshotTest, MainTablesAreListedInByteOrderWithTheFullTextShadows) {
  sql::Connection conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.exec("CREATE TABLE alpha(x); CREATE TABLE \"Zeta\"(x); CREATE VIRTUAL TABLE notes USING fts5(body);"
            "CREATE VIEW alpha_view AS SELECT * FROM alpha;");
  // In byte order "Z" (0x5A) sorts before "a" (0x61), so Zeta comes first. The fts5 table brings
  // five tables of its own, which are listed too, while the view is left out.
  EXPECT_EQ(list_main_tables(conn),
            (std::vector<std::string>{"Zeta", "alpha", "notes", "notes_config", "notes_content", "notes_data",
                                      "notes_docsize", "notes_idx"}));
}

TEST_F(TargetSnapshotTest, ATableNameWithAQuoteIsCountedThroughItsQuotedIdentifier) {
  sql::Connection conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The doubled quote is SQL's spelling of the name a"b. The empty table a is the counterpart: a
  // name cut off at its quote would count 0 rows instead of 3.
  conn.exec("CREATE TABLE \"a\"\"b\"(x); INSERT INTO \"a\"\"b\" VALUES (1),(2),(3); CREATE TABLE a(x);");
  EXPECT_EQ(count_table_rows(conn, "a\"b", progress), 3u);
  EXPECT_EQ(count_table_rows(conn, "a", progress), 0u);
  // Both counts belong to the same phase, and it is announced once.
  EXPECT_EQ(sent, std::vector<std::string>{"\"comparingRows\""});
}

TEST(EventPlanDatabase, TheTablesRefuseWhatTheirConstraintsForbid) {
  TempDir tmp;
  sql::Connection plan = open_event_plan_database(tmp.path() / "event-plan.sqlite");
  create_event_plan_tables(plan);
  create_backup_review_table(plan);
  const std::string revision = insert_row_decision_revision(plan);

  // Ordering by rowid gives the order of creation, so backup_review, made by a separate call,
  // comes last. The filter drops the indexes that SQLite creates by itself for constraints.
  sql::Statement objects = plan.prepare("SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> names;
  while (objects.step()) names.push_back(std::string(objects.column_text(0)) + " " + std::string(objects.column_text(1)));
  EXPECT_EQ(names, (std::vector<std::string>{"table event_matches", "table row_matches", "index row_matches_page",
                                             "table row_decision_state", "table row_structure_state",
                                             "table row_structure_issues", "table backup_review"}));

  // These rows must all be accepted, so that a refusal below comes from the value that was
  // changed. Kind 4 passes here and kind 5 fails below, which fixes the upper bound.
  plan.exec("INSERT INTO event_matches VALUES ('e1', 4, 'd', NULL, NULL, NULL);"
            "INSERT INTO row_matches(table_name,row_key,policy,source_digest,choice) VALUES ('books', x'01', 'domain-state', 'd', 'source');"
            "INSERT INTO row_structure_state VALUES ('r', 0, 0);"
            "INSERT INTO row_structure_issues(kind,table_name) VALUES ('k','books');"
            "INSERT INTO backup_review VALUES ('programs','p','{}');");
  // The decision state holds exactly one row: id 2 is refused outright, and id 1 is already taken
  // by the revision inserted above.
  const struct {
    const char* rule;
    const char* sql;
  } kRefused[] = {
      {"kind 5", "INSERT INTO event_matches VALUES ('e2', 5, 'd', NULL, NULL, NULL)"},
      {"no source digest", "INSERT INTO event_matches VALUES ('e3', 0, NULL, NULL, NULL, NULL)"},
      {"a repeated row identity", "INSERT INTO row_matches(table_name,row_key,policy) VALUES ('books', x'01', 'domain-state')"},
      {"choice both", "INSERT INTO row_matches(table_name,row_key,policy,choice) VALUES ('books', x'02', 'domain-state', 'both')"},
      {"a second decision state", "INSERT INTO row_decision_state VALUES (2, 'r')"},
      {"the decision state again", "INSERT INTO row_decision_state VALUES (1, 'r')"},
      {"a repeated review entry", "INSERT INTO backup_review VALUES ('programs','p','[]')"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(error_of([&] { plan.exec(c.sql); }).code, "db/error");
  }
  // The pattern is a lowercase version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << revision;
  sql::Statement stored = plan.prepare("SELECT revision FROM row_decision_state WHERE id=1");
  ASSERT_TRUE(stored.step());
  EXPECT_EQ(stored.column_text(0), revision);
}

TEST(EventPlanDatabase, EventMatchKindsFollowTheTwoLookups) {
  const struct {
    const char* rule;
    std::optional<std::string> id_digest;
    std::optional<std::string> clock_id;
    EventMatchKind kind;
  } kCases[] = {
      {"unknown id, free stamp", std::nullopt, std::nullopt, EventMatchKind::New},
      {"same event", "d", "e", EventMatchKind::Existing},
      {"same id, other content", "x", std::nullopt, EventMatchKind::IdConflict},
      {"unknown id, stamp of another event", std::nullopt, "other", EventMatchKind::ClockConflict},
      {"same content, stamp of another event", "d", "other", EventMatchKind::ClockConflict},
      {"other content and stamp of another event", "x", "other", EventMatchKind::IdAndClockConflict},
  };
  // The event asked about is "e" with digest "d". A digest other than "d" found under its id is an
  // id conflict, and a stamp held by an id other than "e" is a clock conflict. A stamp held by "e"
  // itself counts as the same event.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(decide_event_match_kind("e", "d", c.id_digest, c.clock_id), c.kind);
  }
}

}  // namespace
}  // namespace qm::restore
