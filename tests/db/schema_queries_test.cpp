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
  conn.exec(R"(CREATE TABLE plain(x); CREATE TABLE "odd""name"(y); CREATE VIRTUAL TABLE fts USING fts5(t);
               CREATE INDEX ix_plain ON plain(x);)");
  auto tables = list_schema_tables(conn);
  std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::string> names;
  for (const auto& t : tables) names.push_back(t.name);
  // Tables only (no index), shadow tables of the virtual table included.
  EXPECT_EQ(names, (std::vector<std::string>{"fts", "fts_config", "fts_content", "fts_data", "fts_docsize", "fts_idx",
                                             "odd\"name", "plain"}));
  EXPECT_EQ(tables.front().sql, "CREATE VIRTUAL TABLE fts USING fts5(t)");

  EXPECT_EQ(quote_table_name("odd\"name"), "\"odd\"\"name\"");
  EXPECT_EQ(quote_table_name(""), "\"\"");
  conn.exec("INSERT INTO \"odd\"\"name\" VALUES (1)");
  auto count = prepare_statement(conn, "SELECT count(*) FROM " + quote_table_name("odd\"name"));
  EXPECT_EQ(query_row(count, {}, [](const Row& r) { return r.integer(0); }), 1);
}

TEST(DataDir, ExistingDirectoryKeepsItsMode) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp.path());
  std::filesystem::permissions(tmp.path(), static_cast<std::filesystem::perms>(0755));
  create_data_dir(tmp.path());
  EXPECT_EQ(std::filesystem::status(tmp.path()).permissions(), static_cast<std::filesystem::perms>(0755));
  create_data_dir(tmp.path() / "a" / "b");
  EXPECT_EQ(std::filesystem::status(tmp.path() / "a").permissions(), static_cast<std::filesystem::perms>(0700));
}

}  // namespace
}  // namespace qm::db