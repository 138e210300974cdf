// The hardened side connection on real files: it never creates a file, refuses every write, keeps views
// and triggers from running, applies its limits and leaves one read transaction open.
#include "db/side_connection.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "support/test_support.h"

namespace qm::db {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

TEST(HardenedSideConnection, NothingStoredRunsAndNothingIsWritten) {
  TempDir dir;
  const auto path = dir.path() / "outside.sqlite";
  {
    sql::Connection w = sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    w.exec("CREATE TABLE t (a); INSERT INTO t VALUES (1); CREATE TABLE log (x);"
           "CREATE VIEW v AS SELECT a FROM t;"
           "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (1); END;");
  }
  sql::Connection side = open_hardened_side_connection(path);
  EXPECT_TRUE(side.in_transaction());
  sqlite3* h = side.handle();
  int on = -1;
  sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
  EXPECT_EQ(on, 1);
  sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &on);
  EXPECT_EQ(on, 0);
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &on);
  EXPECT_EQ(on, 0);
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_VIEW, -1, &on);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(sqlite3_limit(h, SQLITE_LIMIT_LENGTH, -1), 67'108'864);
  EXPECT_EQ(sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, -1), 262'144);
  EXPECT_EQ(sqlite3_limit(h, SQLITE_LIMIT_COLUMN, -1), 128);
  EXPECT_EQ(sqlite3_limit(h, SQLITE_LIMIT_EXPR_DEPTH, -1), 64);
  EXPECT_EQ(sqlite3_limit(h, SQLITE_LIMIT_COMPOUND_SELECT, -1), 16);
  EXPECT_EQ(sqlite3_limit(h, SQLITE_LIMIT_VDBE_OP, -1), 1'000'000);
  EXPECT_EQ(sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, -1), 0);

  EXPECT_EQ(error_of([&] { side.exec("SELECT * FROM v"); }).message, "access to view \"v\" prohibited");
  EXPECT_EQ(error_of([&] { side.exec("INSERT INTO t VALUES (2)"); }).code, "db/error");
  EXPECT_EQ(error_of([&] { side.exec("ATTACH ':memory:' AS other"); }).code, "db/error");
  side = sql::Connection();
  sql::Connection check = sql::Connection::open(path.string(), SQLITE_OPEN_READONLY);
  auto st = check.prepare("SELECT (SELECT COUNT(*) FROM t) || '/' || (SELECT COUNT(*) FROM log)");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "1/0");
}

TEST(HardenedSideConnection, AMissingFileIsNotCreated) {
  TempDir dir;
  const auto path = dir.path() / "absent.sqlite";
  EXPECT_EQ(error_of([&] { open_hardened_side_connection(path); }).code, "db/error");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qm::db