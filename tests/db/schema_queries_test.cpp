#include "db/schema_queries.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "db/data_dir.h"
#include "db/query.h"
#include "support/test_support.h"

namespace qm::db {
namespace {

TEST(SchemaQueries, JournalModeAnswerIsNotChecked) {
  // An in-memory database cannot use a write-ahead log and answers "memory"; that is not an error.
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_EQ(query_set_journal_mode_wal(conn), "memory");
}

TEST(SchemaQueries, TableListingAndQuotedNames) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(list_schema_tables(conn).empty());
  // Inside a quoted SQL identifier a doubled quote stands for one, so the second table is called
  // odd"name.
  conn.exec(R"(CREATE TABLE plain(x); CREATE TABLE "odd""name"(y); CREATE VIRTUAL TABLE fts USING fts5(t);
               CREATE INDEX ix_plain ON plain(x);)");
  auto tables = list_schema_tables(conn);
  // Sorting by name keeps the test independent of the order in which the tables are listed.
  std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::string> names;
  for (const auto& t : tables) names.push_back(t.name);
  // Tables only (no index), shadow tables of the virtual table included.
  EXPECT_EQ(names, (std::vector<std::string>{"fts", "fts_config", "fts_content", "fts_data", "fts_docsize", "fts_idx",
                                             "odd\"name", "plain"}));
  EXPECT_EQ(tables.front().sql, "CREATE VIRTUAL TABLE fts USING fts5(t)");

  EXPECT_EQ(quote_sql_identifier("odd\"name"), "\"odd\"\"name\"");
  // An empty name still becomes a pair of quotes, so the SQL around it keeps an identifier in that
  // place.
  EXPECT_EQ(quote_sql_identifier(""), "\"\"");
  conn.exec("INSERT INTO \"odd\"\"name\" VALUES (1)");
  auto count = prepare_statement(conn, "SELECT count(*) FROM " + quote_sql_identifier("odd\"name"));
  EXPECT_EQ(query_row(count, {}, [](const Row& r) { return r.integer(0); }), 1);
}

TEST(SchemaQueries, ColumnPragmaRows) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.exec(R"(CREATE TABLE q(decoy);
               CREATE TABLE "q""t"(k TEXT, must INTEGER NOT NULL, loose, g AS (must + 1), PRIMARY KEY(k));
               CREATE VIRTUAL TABLE f USING fts5(body);)");
  // The archive record: NOT NULL outside the key is required, a nullable key column is required (a rowid
  // table's key may hold NULL), a nullable column outside the key is not; a generated column is hidden.
  sql::Statement xinfo = prepare_statement(conn, table_xinfo_pragma("q\"t"));
  EXPECT_EQ(query_rows(xinfo, {}, map_archive_column_row),
            (std::vector<ArchiveColumn>{{"k", "TEXT", true, false},
                                        {"must", "INTEGER", true, false},
                                        {"loose", "", false, false},
                                        {"g", "", false, false}}))
      << "a virtual generated column reports hidden 2, which is not 1";
  sql::Statement fts = prepare_statement(conn, table_xinfo_pragma("f"));
  const auto fts_columns = query_rows(fts, {}, map_archive_column_row);
  // Calling back() on an empty vector is undefined, so the test must stop here if no columns came.
  ASSERT_FALSE(fts_columns.empty());
  EXPECT_TRUE(fts_columns.back().hidden) << "the hidden columns of a virtual table report 1";

  // The number is the column's place in the primary key, counted from 1; 0 means it is not part of
  // the key.
  EXPECT_EQ(query_table_xinfo_keys(conn, "q\"t"),
            (std::vector<TableKeyColumn>{{"k", 1}, {"must", 0}, {"loose", 0}, {"g", 0}}));
  sql::Statement info = prepare_statement(conn, table_info_pragma("q\"t"));
  EXPECT_EQ(query_rows(info, {}, map_table_info_column_row),
            (std::vector<TableColumn>{{"k", "TEXT", 1}, {"must", "INTEGER", 0}, {"loose", "", 0}}))
      << "table_info leaves the generated column out";
  sql::Statement keys = prepare_statement(conn, table_info_pragma("q\"t"));
  EXPECT_EQ(query_rows(keys, {}, map_table_key_row).front(), (TableKeyColumn{"k", 1}));
  EXPECT_TRUE(query_table_xinfo_keys(conn, "missing").empty());
}

TEST(DataDir, ExistingDirectoryKeepsItsMode) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp.path());
  // The mode is set explicitly because the process umask would otherwise decide it.
  std::filesystem::permissions(tmp.path(), static_cast<std::filesystem::perms>(0755));
  create_data_dir(tmp.path());
  EXPECT_EQ(std::filesystem::status(tmp.path()).permissions(), static_cast<std::filesystem::perms>(0755));
  create_data_dir(tmp.path() / "a" / "b");
  // The parent created on the way is checked, not the last directory: a must be open to its owner
  // alone as well.
  EXPECT_EQ(std::filesystem::status(tmp.path() / "a").permissions(), static_cast<std::filesystem::perms>(0700));
}

}  // namespace
}  // namespace qm::db
