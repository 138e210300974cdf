/*
 * Scans rows of a source and a target database into one plan database and checks how they are
 * matched there. Each scanned row is filed under a key built from its primary key values, with one
 * digest of its content and one of the full row for its side. The counts are then taken from those
 * entries, so both sides must be scanned before they mean anything. The later tests drive the loop
 * over whole databases, which makes its own checks first. Progress and cancellation run through a
 * single task guard shared by the scans.
 */
#include "restore/1_plan/row_scan.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backup/backup_progress.h"
#include "backup/backup_tasks.h"
#include "core/hex.h"
#include "db/query.h"
#include "restore/base/row_policy.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

// Each open of ":memory:" makes a database of its own, so source and target never share tables.
sql::Connection scan_test_db() { return sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

// The plan database of a stage, as planning creates it, and the two sides beside it.
struct ScanFixture {
  // Declared before the plan connection, which opens a file in this directory. Members are
  // destroyed in reverse, so the connection closes before the directory goes.
  TempDir tmp;
  sql::Connection plan = [this] {
    sql::Connection c = open_event_plan_database(tmp.path() / "event-plan.sqlite");
    create_event_plan_tables(c);
    return c;
  }();
  sql::Connection source = scan_test_db();
  sql::Connection target = scan_test_db();
  backup::BackupTasks tasks;
  // Registered under the owner "main", which the cancellation test uses to reach it. The reporter
  // and the progress object below are built on this registry and guard, so the order of these
  // members matters.
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, "main", "6b1f1b8e-7a43-4c1f-9f57-0d3a1f8a2b11"});
  backup::PhaseReporter reporter = backup::start_phase_reporter(tasks, [](const std::string&) { return true; });
  SnapshotProgress progress{reporter, guard};

  void checkpoint() { backup::backup_progress_checkpoint(reporter, guard, backup::BackupPhase::comparingRows); }

  // The columns are read from the side being scanned. Tests that need a description differing from
  // the table call the scan function directly.
  void scan(sql::Connection& side, std::string_view table, ScanSide which, RowPolicy policy) {
    scan_backup_rows(side, plan, table, read_table_columns(side, table), policy, which, [&] { checkpoint(); });
  }
  // The source goes first, so its rows get the first entries; target rows either join one of them
  // or add an entry at the end. Tests that index into the entries depend on this order.
  void scan_both(std::string_view table, RowPolicy policy = RowPolicy::DomainState) {
    scan(source, table, ScanSide::Source, policy);
    scan(target, table, ScanSide::Target, policy);
  }
  ComparisonCounts counts(std::string_view table) {
    return count_row_comparisons(plan, table, [&] { checkpoint(); });
  }
  std::int64_t entries() {
    sql::Statement st = plan.prepare("SELECT count(*) FROM row_matches");
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
  // (row key as hex, policy, content digest, full digest) of every entry in entry order, "-" for NULL.
  std::vector<std::vector<std::string>> rows(std::string_view table) {
    // The tests use the column positions: 0 key, 1 policy, 2 and 3 the content digests of source
    // and target, 4 and 5 their full digests.
    sql::Statement st = plan.prepare(
        "SELECT hex(row_key),policy,ifnull(source_digest,'-'),ifnull(target_digest,'-'),"
        "ifnull(source_full_digest,'-'),ifnull(target_full_digest,'-') FROM row_matches WHERE table_name=?1 "
        "ORDER BY entry_id");
    return db::query_rows(st, {table}, [](const db::Row& r) {
      std::vector<std::string> out;
      for (int i = 0; i < 6; ++i) out.push_back(r.text(i));
      return out;
    });
  }
};

// The fifth count is for rows whose content matches while their full digests differ. Such a row is
// also counted as the same, so the five numbers do not add up to the number of entries.
ComparisonCounts make_counts(std::uint64_t source_only, std::uint64_t target_only, std::uint64_t same,
                             std::uint64_t different, std::uint64_t only_full) {
  return ComparisonCounts{source_only, target_only, same, different, only_full};
}

TEST(RowScan, KeysNameRowsByStorageClass) {
  ScanFixture f;
  // The key column has no declared type, so SQLite stores 1 as an integer and 1.0 as a real. With
  // an INTEGER column both would be stored as the integer 1 and the case would vanish.
  f.source.exec("CREATE TABLE t(k PRIMARY KEY, v); INSERT INTO t VALUES (1, 'x'), ('a', 'y')");
  f.target.exec("CREATE TABLE t(k PRIMARY KEY, v); INSERT INTO t VALUES (1.0, 'x'), ('a', 'y')");
  f.scan_both("t");
  const auto rows = f.rows("t");
  ASSERT_EQ(rows.size(), 3u);
  // Source rows first in key order (integers sort before texts), then the target-only row.
  EXPECT_EQ(rows[0][0], "0100000000000000" "01" "0100000000000000");
  // After the leading eight-byte 1 comes the storage class: 01 integer, 02 real, 03 text. A text
  // follows as its eight-byte little-endian length and its bytes, here 1 and 61 for 'a'. A number
  // follows as eight little-endian bytes, so 1.0 ends in F03F.
  EXPECT_EQ(rows[1][0], "0100000000000000" "03" "0100000000000000" "61");
  EXPECT_EQ(rows[2][0], "0100000000000000" "02" "000000000000F03F") << "real 1.0 is not integer 1";
  // Integer 1 is found in the source alone, real 1.0 in the target alone, and 'a' is the same on
  // both sides.
  EXPECT_EQ(f.counts("t"), make_counts(1, 1, 1, 0, 0));
}

TEST(RowScan, ContentLeavesOutOnlyAPluginDocumentsRevision) {
  struct Case {
    const char* rule;
    const char* table;
    ComparisonCounts counts;
  } cases[] = {
      {"plugin_documents differing only in revision: same, and in the fifth count", "plugin_documents",
       make_counts(0, 0, 1, 0, 1)},
      {"the same change elsewhere is a difference", "other_documents", make_counts(0, 0, 0, 1, 0)},
  };
  for (const auto& c : cases) {
    // Both cases use the same rows, with revisions 1 and 2, and the same policy. The table's name
    // alone decides whether the revision counts as content.
    ScanFixture f;
    const std::string create = std::string("CREATE TABLE ") + c.table + "(id TEXT PRIMARY KEY, json TEXT, revision INTEGER);";
    f.source.exec(create + "INSERT INTO " + c.table + " VALUES ('d1', '{}', 1)");
    f.target.exec(create + "INSERT INTO " + c.table + " VALUES ('d1', '{}', 2)");
    f.scan_both(c.table, RowPolicy::PluginData);
    EXPECT_EQ(f.counts(c.table), c.counts) << c.rule;
    const auto rows = f.rows(c.table);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][4], rows[0][5]) << c.rule << ": the full digests differ";
  }
}

TEST(RowScan, DigestsOfAKnownRow) {
  ScanFixture f;
  f.source.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'ab')");
  f.scan(f.source, "t", ScanSide::Source, RowPolicy::DomainState);
  // Tag, table name, then name and cell of every column, in table order.
  const std::string body = hex_lower(std::string_view("\x01\0\0\0\0\0\0\0t", 9)) +
                           "0200000000000000" "6964" "01" "0100000000000000" +
                           "0100000000000000" "76" "03" "0200000000000000" "6162";
  // Both digests hash the same body here, because no column of this table is left out of its
  // content. The leading tag is what keeps them apart. In the body each name and text has its
  // length in front, so 'ab' is 2 followed by 6162.
  const auto full = *hex_decode(hex_lower(kStoredRowDigestTag) + body);
  const auto content = *hex_decode(hex_lower(kRowContentDigestTag) + body);
  const auto rows = f.rows("t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "domain-state");
  EXPECT_EQ(rows[0][2], hex_lower(sha256(content)));
  EXPECT_EQ(rows[0][4], hex_lower(sha256(full)));
  // The target was never scanned, so its digest is NULL, and the row counts as found in the source
  // alone.
  EXPECT_EQ(rows[0][3], "-");
  EXPECT_EQ(f.counts("t"), make_counts(1, 0, 0, 0, 0));
}

TEST(RowScan, EmptyTablesAndPreferenceRows) {
  ScanFixture f;
  f.source.exec("CREATE TABLE e(id INTEGER PRIMARY KEY)");
  f.target.exec("CREATE TABLE e(id INTEGER PRIMARY KEY)");
  f.scan_both("e");
  EXPECT_EQ(f.entries(), 0);
  EXPECT_EQ(f.counts("e"), make_counts(0, 0, 0, 0, 0));

  f.source.exec("CREATE TABLE app_kv(key TEXT PRIMARY KEY, value_json TEXT);"
                "INSERT INTO app_kv VALUES ('quire-mark-secret:openai', '\"x\"'), ('quire-mark-app-settings', '{}')");
  f.scan(f.source, "app_kv", ScanSide::Source, RowPolicy::ReviewSettings);
  const auto rows = f.rows("app_kv");
  ASSERT_EQ(rows.size(), 2u);
  // The entries come in key order, not in the order of the insert: "quire-mark-app-settings" sorts
  // before "quire-mark-secret:openai". The scan was asked for one policy, but the secret's row is
  // filed under the credential policy instead.
  EXPECT_EQ(rows[0][1], "review-settings");
  EXPECT_EQ(rows[1][1], "reseal-credential");

  // The table has a primary key, but its column is called name and not key. Under the roaming
  // preferences policy that is refused, although the row could be identified.
  f.source.exec("CREATE TABLE synced_preferences(name TEXT PRIMARY KEY, value_json TEXT); "
                "INSERT INTO synced_preferences VALUES ('a', 'null')");
  EXPECT_EQ(error_of([&] { f.scan(f.source, "synced_preferences", ScanSide::Source, RowPolicy::RoamingPreferences); }),
            CommandError("internal", "missing preference identity"));
}

TEST(RowScan, RefusedRows) {
  struct Case {
    const char* rule;
    const char* source;
    const char* target;
    CommandError error;
  } cases[] = {
      {"no key column", "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2)", nullptr,
       CommandError("backup/incomplete", "restorable table has no primary identity")},
      {"a null key value", "CREATE TABLE t(k TEXT PRIMARY KEY, v); INSERT INTO t VALUES (NULL, 1)", nullptr,
       CommandError("db/error", "backup row has a null primary identity")},
      {"a second target row with one key", "CREATE TABLE t(k PRIMARY KEY, v); INSERT INTO t VALUES (1, 'a')",
       // The target's rows share a key value that its description calls the key (the table has none).
       "CREATE TABLE t(k, v); INSERT INTO t VALUES (1, 'a'), (1, 'b')",
       CommandError("db/error", "duplicate or incompatible backup row identity")},
  };
  for (const auto& c : cases) {
    ScanFixture f;
    // SQLite accepts NULL in a primary key that is not an INTEGER one, so the second case can
    // really be stored and the scan has to refuse it.
    f.source.exec(c.source);
    // The source's description serves both scans. In the third case it calls k the key of a target
    // table that has none, which lets (1, 'a') and (1, 'b') arrive with one key; the second of
    // them is refused.
    const auto columns = read_table_columns(f.source, "t");
    // The transaction belongs to the caller. A scan that fails part way may have written entries
    // already, such as the source row of the third case, and the rollback below removes them.
    f.plan.exec("BEGIN");
    const CommandError err = error_of([&] {
      scan_backup_rows(f.source, f.plan, "t", columns, RowPolicy::DomainState, ScanSide::Source, [] {});
      if (c.target) {
        f.target.exec(c.target);
        scan_backup_rows(f.target, f.plan, "t", columns, RowPolicy::DomainState, ScanSide::Target, [] {});
      }
    });
    EXPECT_EQ(err, c.error) << c.rule;
    f.plan.exec("ROLLBACK");
    EXPECT_EQ(f.entries(), 0) << c.rule << ": the caller's rollback leaves nothing of the failed scan";
    // The counter includes the one row inserted during set-up and not the CREATE TABLE, so 1 means
    // that the scan wrote nothing to the source.
    EXPECT_EQ(sqlite3_total_changes(f.source.handle()), 1) << "the sides are only read";
  }

  ScanFixture shape;
  shape.source.exec("CREATE TABLE t(k PRIMARY KEY, v)");
  auto columns = read_table_columns(shape.source, "t");
  // The description now has three columns while the table yields two. The table is empty, so the
  // shape is checked even when there is no row to read.
  columns.push_back({"extra", "", 0});
  EXPECT_EQ(error_of([&] {
              scan_backup_rows(shape.source, shape.plan, "t", columns, RowPolicy::DomainState, ScanSide::Source, [] {});
            }),
            CommandError("backup/incomplete", "unexpected backup row shape"));
}

TEST(RowScan, QuotedTableIsTheOnlyOneRead) {
  ScanFixture f;
  // The decoy q has a row and no key: reading it instead would count 1 and fail the scan.
  for (auto* side : {&f.source, &f.target})
    side->exec(R"(CREATE TABLE q(decoy); INSERT INTO q VALUES (1); CREATE TABLE "q""t"("k""1" INTEGER PRIMARY KEY, v);)");
  // The name q"t holds a quote, which SQL writes doubled inside a quoted name. The scan functions
  // get the plain name and have to quote it themselves.
  f.source.exec(R"(INSERT INTO "q""t" VALUES (1, 'x'), (2, 'y'))");
  f.target.exec(R"(INSERT INTO "q""t" VALUES (2, 'y'))");
  EXPECT_EQ(count_table_rows(f.source, "q\"t", f.progress), 2u);
  EXPECT_EQ(count_table_rows(f.target, "q\"t", f.progress), 1u);
  f.scan_both("q\"t");
  // Row 1 exists in the source alone and row 2 is equal on both sides.
  EXPECT_EQ(f.counts("q\"t"), make_counts(1, 0, 1, 0, 0));
}

// An older SQLite's statistics table, which this build never makes; only a writable schema may name it.
constexpr const char* kStat3 =
    "PRAGMA writable_schema=ON; CREATE TABLE sqlite_stat3(tbl,idx,neq,nlt,ndlt,sample); PRAGMA writable_schema=OFF;";

TEST(RowScan, TableLoopChecksBeforeItScans) {
  // The journal and the blobs table must exist without rows for a plan to succeed; two cases below
  // add a row to one of them and are refused.
  const char* kSchema =
      "CREATE TABLE books(id TEXT PRIMARY KEY, title TEXT);"
      "CREATE TABLE domain_events(id TEXT PRIMARY KEY);"
      "CREATE TABLE plugin_update_journal(id INTEGER PRIMARY KEY);"
      "CREATE TABLE blobs(key TEXT PRIMARY KEY);";
  {
    ScanFixture f;
    f.source.exec(kSchema);
    f.target.exec(kSchema);
    f.source.exec("INSERT INTO books VALUES ('b1', 'One'), ('b2', 'Two'); INSERT INTO domain_events VALUES ('e1');"
                  "CREATE TABLE vocabulary_entries(id INTEGER PRIMARY KEY); INSERT INTO vocabulary_entries VALUES (1)");
    f.target.exec("INSERT INTO books VALUES ('b1', 'One (edited)')");
    // The result is keyed by table name, and the names below come out sorted. It covers tables of
    // either side, so vocabulary_entries is planned without a counterpart in the target.
    const auto planned = plan_table_rows(f.source, f.target, f.plan, f.progress);
    std::vector<std::string> names;
    for (const auto& [name, _] : planned) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"blobs", "books", "domain_events", "plugin_update_journal",
                                               "vocabulary_entries"}));
    // b1 is on both sides with another title, which makes one different row, and b2 is in the
    // source alone. That accounts for the two source rows and the one target row.
    EXPECT_EQ(planned.at("books").plan.comparisons, make_counts(1, 0, 0, 1, 0));
    EXPECT_EQ(planned.at("books").plan.source_rows, 2u);
    EXPECT_EQ(planned.at("books").plan.target_rows, 1u);
    // Not compared is told apart from compared with no differences: the counts are absent here,
    // not five zeros. The row totals are still filled in.
    EXPECT_EQ(planned.at("domain_events").plan.comparisons, std::nullopt) << "event identity is not compared";
    EXPECT_EQ(planned.at("domain_events").plan.source_rows, 1u);
    EXPECT_EQ(planned.at("domain_events").policy, RowPolicy::EventIdentity);
    EXPECT_EQ(planned.at("vocabulary_entries").plan.comparisons, make_counts(1, 0, 0, 0, 0))
        << "a table only in the source";
  }
  // Each case adds its SQL to two databases that would otherwise be planned without error. The
  // journal row is in the target and the blob row in the source. The two memories tables differ in
  // nothing but the declared type of body, so that type is part of the row shape.
  struct Case {
    const char* rule;
    const char* source_extra;
    const char* target_extra;
    CommandError error;
  } cases[] = {
      {"a table without a policy, refused before any scan", kStat3, "",
       CommandError("backup/incomplete", "backup table has no merge policy: sqlite_stat3")},
      {"a plugin journal with rows", "", "INSERT INTO plugin_update_journal VALUES (1)",
       CommandError("plugin/recovery-required", "plugin update must settle before restore row planning")},
      {"inline blobs", "INSERT INTO blobs VALUES ('k')", "",
       CommandError("backup/incomplete", "inline blobs must be migrated before row planning")},
      {"row shapes differ", "CREATE TABLE memories(id TEXT PRIMARY KEY, body TEXT)",
       "CREATE TABLE memories(id TEXT PRIMARY KEY, body BLOB)",
       CommandError("backup/incomplete", "source and target row shapes differ")},
  };
  for (const auto& c : cases) {
    ScanFixture f;
    f.source.exec(kSchema);
    f.target.exec(kSchema);
    f.source.exec("INSERT INTO books VALUES ('b1', 'One')");
    f.source.exec(c.source_extra);
    f.target.exec(c.target_extra);
    EXPECT_EQ(error_of([&] { plan_table_rows(f.source, f.target, f.plan, f.progress); }), c.error) << c.rule;
  }
  // sqlite_stat3 sorts after books: refusing it first means no book row was written.
  ScanFixture refused;
  refused.source.exec(kSchema);
  refused.source.exec("INSERT INTO books VALUES ('b1', 'One'); " + std::string(kStat3));
  // The error is dropped because the first case above already pins it. What counts here is that
  // nothing was written before the refusal.
  error_of([&] { plan_table_rows(refused.source, refused.target, refused.plan, refused.progress); });
  EXPECT_EQ(refused.entries(), 0);
}

TEST(RowScan, CancelStopsTheScan) {
  ScanFixture f;
  f.source.exec("CREATE TABLE books(id TEXT PRIMARY KEY, title TEXT); INSERT INTO books VALUES ('b1', 'One')");
  // The cancellation comes before the scan starts, and the scan learns of it through the guard
  // inside the progress object. It stops before the one book row is written.
  backup::cancel_backup_task(f.tasks, "main", std::nullopt);
  EXPECT_EQ(error_of([&] { plan_table_rows(f.source, f.target, f.plan, f.progress); }),
            CommandError("backup/cancelled", "Backup task cancelled"));
  EXPECT_EQ(f.entries(), 0);
}

}  // namespace
}  // namespace qm::restore
