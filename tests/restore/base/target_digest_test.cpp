/*
 * Pins the digest that stands for the content of a target database: a SHA-256 over a fixed tag,
 * the schema rows and the rows of each table in a repeatable order. Golden vectors fix the bytes,
 * so an edit that alters the encoding or the order fails here, and digests taken before such an
 * edit no longer match later ones. Other cases apply one change at a time and expect a different
 * digest, or check the row query that decides the order. The last test follows a cancellation
 * through the checkpoints that run between pieces of work.
 */
#include "restore/base/target_digest.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "backup/backup_tasks.h"
#include "core/hex.h"
#include "db/database.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

// Every in-memory connection is a database of its own, so one test can hold several that must
// agree or differ.
sql::Connection digest_test_db() { return sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }
sql::Connection digest_test_file_db(const std::filesystem::path& path) {
  return sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// The empty callback is a checkpoint that lets the digest run to its end.
std::string target_digest_of(sql::Connection& conn) {
  return digest_target_database(conn, [] {});
}

TEST(TargetDigest, GoldenVectors) {
  auto empty = digest_test_db();
  EXPECT_EQ(target_digest_of(empty), "fcffd77e6c9be107e3ab06fae82a81047b89b8debd4dbc2f3ff936e05ce15b14");
  // With no schema rows and no tables, nothing follows the tag, not even a count of zero.
  EXPECT_EQ(target_digest_of(empty), hex_lower(sha256(std::span(reinterpret_cast<const std::uint8_t*>(kTargetDatabaseDigestTag.data()),
                                                      kTargetDatabaseDigestTag.size()))))
      << "the 36-byte tag alone";

  // One constant for three checks. The column v has no declared type, so SQLite keeps each value
  // in the class it was written with: text, real, null and blob, beside the integer id.
  constexpr const char* kGolden = "ccd567fa6ad5d1c86efb81f541c66a2bc785ebe62ade3a2a8bee6d0bbdb60c10";
  auto forward = digest_test_db();
  forward.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
               "INSERT INTO t VALUES (1,'abc'); INSERT INTO t VALUES (2,1.0); INSERT INTO t VALUES (3,NULL);"
               "INSERT INTO t VALUES (4,x'00ff');");
  EXPECT_EQ(target_digest_of(forward), kGolden);
  auto reverse = digest_test_db();
  reverse.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
               "INSERT INTO t VALUES (4,x'00ff'); INSERT INTO t VALUES (3,NULL); INSERT INTO t VALUES (2,1.0);"
               "INSERT INTO t VALUES (1,'abc');");
  EXPECT_EQ(target_digest_of(reverse), kGolden) << "rows are read in key order, not in the order they were stored";
  EXPECT_EQ(target_digest_of(forward), kGolden) << "two calls on an unchanged database agree";
}

// Each case builds the base again in a new database and makes its one change there, so no case is
// helped by an earlier one. Comparing across databases works because equal contents give equal
// digests, as the golden vectors show.
TEST(TargetDigest, EveryKindOfChangeIsSeen) {
  // Holds one object of each kind that is read in its own way: a table whose id is its rowid, one
  // with a hidden rowid, one without rowids that is ordered by its key, a virtual table with its
  // shadow tables, and a view, which has a schema row but no rows of its own.
  constexpr const char* kBase =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
      "CREATE TABLE plain(v);"
      "CREATE TABLE w(k TEXT PRIMARY KEY, n) WITHOUT ROWID;"
      "CREATE VIRTUAL TABLE f USING fts5(body);"
      "CREATE VIEW view_t AS SELECT v FROM t;"
      "INSERT INTO t VALUES (1, 1), (2, 'two');"
      "INSERT INTO plain VALUES ('a'), ('b');"
      "INSERT INTO w VALUES ('x', 1);"
      "INSERT INTO f VALUES ('searchable words');";
  auto base = digest_test_db();
  base.exec(kBase);
  const std::string before = target_digest_of(base);
  struct Case {
    const char* rule;
    const char* change;
  } cases[] = {
      {"one cell of an ordinary table", "UPDATE t SET v = 'TWO' WHERE id = 2"},
      {"integer 1 becomes real 1.0", "UPDATE t SET v = 1.0 WHERE id = 1"},
      {"one cell of a table without rowid", "UPDATE w SET n = 2"},
      {"a row of a virtual table (read with its shadow tables)", "UPDATE f SET body = 'other words'"},
      {"an index is added", "CREATE INDEX ix_t_v ON t(v)"},
      {"a trigger is added", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END"},
      {"a view is replaced (its schema row)", "DROP VIEW view_t; CREATE VIEW view_t AS SELECT id FROM t"},
      {"rowids renumbered with all values equal",
       "DELETE FROM plain; INSERT INTO plain(rowid, v) VALUES (10, 'a'), (11, 'b')"},
      {"an empty table is added", "CREATE TABLE added(x)"},
      {"sqlite_sequence is read like any table", "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT)"},
  };
  for (const auto& c : cases) {
    auto changed = digest_test_db();
    changed.exec(kBase);
    changed.exec(c.change);
    EXPECT_NE(target_digest_of(changed), before) << c.rule;
  }
  // A temporary table is not part of the main schema.
  base.exec("CREATE TEMP TABLE scratch(x); INSERT INTO scratch VALUES (1)");
  // The loop left base unchanged, so its first digest still applies.
  EXPECT_EQ(target_digest_of(base), before);
}

// VACUUM changes no stored value, yet a digest taken before it may not match one taken after it.
// It takes just one table with hidden rowids and a gap in them for the two to differ.
TEST(TargetDigest, VacuumKeepsTheDigestOnlyWhereRowidsAreStable) {
  TempDir tmp;
  auto stable = digest_test_file_db(tmp.path() / "stable.sqlite");
  // The deletions leave gaps that a renumbering would close. The ids 1 and 3 are values of a
  // declared column and stay; the second table has no rowids at all.
  stable.exec("CREATE TABLE ipk(id INTEGER PRIMARY KEY, v); CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;"
              "INSERT INTO ipk VALUES (1,'a'),(2,'b'),(3,'c'); INSERT INTO w VALUES ('a',1),('b',2),('c',3);"
              "DELETE FROM ipk WHERE id = 2; DELETE FROM w WHERE k = 'b';");
  const std::string stable_before = target_digest_of(stable);
  stable.exec("VACUUM");
  EXPECT_EQ(target_digest_of(stable), stable_before);

  // A table without an INTEGER PRIMARY KEY gets renumbered rowids from VACUUM: rowid 3 becomes 2.
  auto renumbered = digest_test_file_db(tmp.path() / "renumbered.sqlite");
  renumbered.exec("CREATE TABLE p(v); INSERT INTO p VALUES ('a'),('b'),('c'); DELETE FROM p WHERE v = 'b';");
  const std::string renumbered_before = target_digest_of(renumbered);
  renumbered.exec("VACUUM");
  // Confirms the premise before the digest is judged: rows a and c had rowids 1 and 3, so a
  // highest rowid of 2 shows that VACUUM renumbered them.
  sql::Statement last = renumbered.prepare("SELECT max(rowid) FROM p");
  ASSERT_TRUE(last.step());
  ASSERT_EQ(last.column_int64(0), 2) << "this SQLite keeps rowids through VACUUM; the case below proves nothing";
  // Ends this statement's read before the digest runs on the same connection.
  last.reset();
  EXPECT_NE(target_digest_of(renumbered), renumbered_before);
}

TEST(TargetDigest, RowidAliasesAndStableKeys) {
  // A column that shadows an alias is skipped for the next alias: the real rowid is still read, so
  // renumbering rowids with every column equal changes the digest.
  struct Case {
    // Printed when the case fails.
    const char* rule;
    const char* fixture;
  } cases[] = {
      {"a column RowId is read through _rowid_",
       "CREATE TABLE a(\"RowId\", v); INSERT INTO a(oid, \"RowId\", v) VALUES (1, 7, 'x')"},
      {"columns rowid and _rowid_ are read through oid",
       "CREATE TABLE a(rowid, _ROWID_, v); INSERT INTO a(oid, rowid, _rowid_, v) VALUES (1, 7, 8, 'x')"},
  };
  for (const auto& c : cases) {
    auto conn = digest_test_db();
    conn.exec(c.fixture);
    const std::string first = target_digest_of(conn);
    // Moves the row from rowid 1 to 5 and leaves the declared columns at 7 and 8. Had a shadowing
    // column been taken for the rowid, the digest would stay the same.
    conn.exec("UPDATE a SET oid = 5");
    EXPECT_NE(target_digest_of(conn), first) << c.rule;
  }
  auto all_three = digest_test_db();
  // With all three aliases taken by columns, SQL has no name left for the rowid. The digest is
  // refused, because without it neither the order nor the renumbering of rows could be seen.
  all_three.exec("CREATE TABLE a(ROWID, _rowid_, Oid)");
  EXPECT_EQ(error_of([&] { target_digest_of(all_three); }), CommandError("db/error", "target table shadows all rowid aliases"));

  // The arguments are the table name, whether it is WITHOUT ROWID, and each column with its key
  // position. The rowid is selected beside the columns, so it enters the digest even where no
  // column holds it. Aliases are compared without regard to case: "RoWiD" below rules out rowid,
  // and _rowid_ is next.
  EXPECT_EQ(target_row_query("t", false, {{"id", 1}, {"v", 0}}), "SELECT rowid,* FROM \"t\" ORDER BY rowid");
  EXPECT_EQ(target_row_query("q\"t", false, {{"RoWiD", 0}}), "SELECT _rowid_,* FROM \"q\"\"t\" ORDER BY _rowid_");
  EXPECT_EQ(target_row_query("w", true, {{"a", 2}, {"c", 0}, {"b", 1}}), "SELECT * FROM \"w\" ORDER BY \"b\",\"a\"")
      << "a key (b, a) orders by b, then a";
  // Without a key column there is no order that two reads would be sure to share. SQLite itself
  // demands a primary key for such a table, so the case is built by hand.
  EXPECT_EQ(error_of([&] { target_row_query("w", true, {{"a", 0}}); }),
            CommandError("db/error", "target table has no stable key"));
}

TEST(TargetDigest, QuotedTableIsReadAndNoOther) {
  // The decoy q holds a row; were it read in place of "q""t", the two databases would agree.
  auto a = digest_test_db();
  auto b = digest_test_db();
  // Both databases get the same tables, so their schema rows agree, and the decoy rows added next
  // are equal too. What remains is the value in the quoted table, 1 against 2.
  for (auto* conn : {&a, &b}) conn->exec(R"(CREATE TABLE q(v); CREATE TABLE "q""t"(v); INSERT INTO "q""t" VALUES (1))");
  a.exec("INSERT INTO q VALUES (1)");
  b.exec("INSERT INTO q VALUES (1); UPDATE \"q\"\"t\" SET v = 2");
  EXPECT_NE(target_digest_of(a), target_digest_of(b));
}

TEST(TargetDigest, OpenedLibraryDigestsAndIndexesAreSchemaRows) {
  TempDir tmp;
  db::OpenedDatabase opened = db::open_database(tmp.path() / "data");
  const std::string first = target_digest_of(opened.connection);
  EXPECT_EQ(target_digest_of(opened.connection), first);
  // The open's own indexes are schema rows like any other: dropping one changes the digest.
  sql::Statement ix = opened.connection.prepare("SELECT name FROM sqlite_schema WHERE name = 'ix_domain_events_aggregate_id_type'");
  ASSERT_TRUE(ix.step());
  // SQLite refuses to drop an index while a statement on the same connection is still reading, so
  // this one must be reset first.
  ix.reset();
  opened.connection.exec("DROP INDEX ix_domain_events_aggregate_id_type");
  EXPECT_NE(target_digest_of(opened.connection), first);
}

TEST(TargetDigest, CancelDuringALargeBlobStopsAtTheNextSlice) {
  auto conn = digest_test_db();
  conn.exec("CREATE TABLE big(id INTEGER PRIMARY KEY, data BLOB); INSERT INTO big VALUES (1, zeroblob(3145728))");
  // A first run counts the checkpoints, so the test need not know how many come before the blob.
  // Counting back from the total, the three slices are at total - 3, total - 2 and total - 1, and
  // the result is at total.
  int total = 0;
  digest_target_database(conn, [&] { ++total; });
  // The last four checkpoints: before the blob's three 1 MiB slices and before the result.
  backup::BackupTasks tasks;
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, "main", "6b1f1b8e-7a43-4c1f-9f57-0d3a1f8a2b11"});
  int calls = 0;
  const CommandError err = error_of([&] {
    digest_target_database(conn, [&] {
      ++calls;
      // Checked before the cancel is issued, so the call at total - 3 still passes and its slice
      // is hashed. The next call, total - 2, is the first to see the cancellation and throws.
      backup::backup_cancelled_error(guard);
      // The cancel command runs on another thread while the first slice is hashed.
      if (calls == total - 3) backup::cancel_backup_task(tasks, "main", std::nullopt);
    });
  });
  EXPECT_EQ(err, CommandError("backup/cancelled", "Backup task cancelled"));
  EXPECT_EQ(calls, total - 2) << "stopped before the second slice";
}

}  // namespace
}  // namespace qm::restore
