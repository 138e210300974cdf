/*
 * Checks the pieces of SQL that are built from a table's column description, and runs several of
 * them in SQLite to show that they do what their text says. Records read from the schema feed the
 * key clause, the column list and the parameter list, so callers depend on the order each one
 * uses. Names holding a double quote appear throughout, because a name quoted wrongly would break
 * the statement or reach another table.
 */
#include "restore/base/row_statements.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/query.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

// Each call gives a new, empty database that ends with its connection, so tests share no tables.
sql::Connection statements_test_db() { return sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

// The key is declared as (b, a) over the columns a, b, so b has key position 1 and a has 2.
// Parameters follow the key position: ?1 is b. Values bound in column order would be swapped.
TEST(RowStatements, KeyOrderFollowsKeyPositionNotColumnOrder) {
  auto conn = statements_test_db();
  conn.exec("CREATE TABLE t(a TEXT, b INTEGER NOT NULL, c, PRIMARY KEY(b, a)) WITHOUT ROWID");
  const auto columns = read_table_columns(conn, "t");
  // The third value is the position in the key, counted from 1, with 0 for a column outside it. A
  // column declared without a type has an empty type.
  EXPECT_EQ(columns, (std::vector<ColumnRecord>{{"a", "TEXT", 2}, {"b", "INTEGER", 1}, {"c", "", 0}}));
  EXPECT_EQ(build_primary_key_clause(columns), R"("b" IS ?1 AND "a" IS ?2)");
  // The names in braces are left out of the result. With true it lists key columns in key order,
  // with false the table's columns in their declared order.
  EXPECT_EQ(table_column_info(conn, {"t", {}}, true), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(table_column_info(conn, {"t", {"a"}}, true), (std::vector<std::string>{"b"}));
  EXPECT_EQ(table_column_info(conn, {"t", {"c"}}, false), (std::vector<std::string>{"a", "b"}));

  // The clause finds a row whose key holds a null, which "=" would not.
  conn.exec("CREATE TABLE n(k, v, PRIMARY KEY(k)); INSERT INTO n VALUES (NULL, 'x')");
  // SQLite accepts a null in this key because the table has rowids and k is not an INTEGER PRIMARY
  // KEY.
  sql::Statement find = conn.prepare("SELECT v FROM n WHERE " + build_primary_key_clause(read_table_columns(conn, "n")));
  find.bind_null(1);
  ASSERT_TRUE(find.step());
  EXPECT_EQ(find.column_text(0), "x");
}

// Neither a missing key nor a missing table is an error here; both give empty results. A caller
// must test for the empty clause before putting it after WHERE, since nothing after WHERE is a
// syntax error.
TEST(RowStatements, TablesWithoutKeyOrWithout) {
  auto conn = statements_test_db();
  conn.exec("CREATE TABLE keyless(x, y)");
  EXPECT_TRUE(table_column_info(conn, {"keyless", {}}, true).empty());
  EXPECT_EQ(table_column_info(conn, {"keyless", {"y"}}, false), (std::vector<std::string>{"x"}));
  EXPECT_EQ(build_primary_key_clause(read_table_columns(conn, "keyless")), "");
  EXPECT_TRUE(read_table_columns(conn, "missing").empty());
}

TEST(RowStatements, UpsertSetLists) {
  // This form takes names that are already quoted and copies them as they are. The form below
  // takes plain names and quotes them, doubling an inner quote. Passing a quoted name to it would
  // quote it twice.
  EXPECT_EQ(build_upsert_set_list({"\"a\""}), (std::vector<std::string>{"\"a\"=excluded.\"a\""}));
  EXPECT_EQ(build_upsert_set_list_of_names({"a", "q\"t"}),
            (std::vector<std::string>{"\"a\"=excluded.\"a\"", "\"q\"\"t\"=excluded.\"q\"\"t\""}));
  EXPECT_TRUE(build_upsert_set_list({}).empty());

  // The list runs as written: a chosen row replaces the stored one column by column.
  auto conn = statements_test_db();
  conn.exec(R"(CREATE TABLE "q""t"(id INTEGER PRIMARY KEY, "v""w"); INSERT INTO "q""t" VALUES (1, 'old'))");
  const auto set = build_upsert_set_list_of_names({"v\"w"});
  // Row 1 is already stored, so the insert meets the conflict and takes the update branch. There,
  // excluded stands for the row that was to be inserted, which is where "new" comes from.
  sql::Statement up = conn.prepare(R"(INSERT INTO "q""t" VALUES (?1, ?2) ON CONFLICT("id") DO UPDATE SET )" + set[0]);
  up.bind(1, 1).bind(2, "new");
  up.run();
  sql::Statement read = conn.prepare(R"(SELECT "v""w" FROM "q""t")");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_text(0), "new");
}

TEST(RowStatements, ColumnAndParameterListsMatchByPosition) {
  auto conn = statements_test_db();
  conn.exec(R"(CREATE TABLE t(id INTEGER PRIMARY KEY, "q""t", v))");
  const auto columns = read_table_columns(conn, "t");
  EXPECT_EQ(build_column_name_list(columns), R"("id","q""t","v")");
  EXPECT_EQ(build_parameter_list(columns.size()), "?1,?2,?3");
  EXPECT_EQ(build_parameter_list(0), "");

  // Both lists are made from the same records, so the second column pairs with ?2 whatever its
  // name is.
  sql::Statement insert = conn.prepare("INSERT INTO t (" + build_column_name_list(columns) + ") VALUES (" +
                                       build_parameter_list(columns.size()) + ")");
  insert.bind(1, 7).bind(2, "quoted").bind(3, "plain");
  insert.run();
  // Reading both columns in one string shows a swap, which would give "plain|quoted".
  sql::Statement read = conn.prepare(R"(SELECT "q""t" || '|' || v FROM t WHERE id = 7)");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.column_text(0), "quoted|plain");
}

TEST(RowStatements, QuotedNameReachesOnlyItsTable) {
  auto conn = statements_test_db();
  // A decoy named like the part before the quote: an unquoted or badly quoted name would reach it.
  conn.exec(R"(CREATE TABLE q(decoy); CREATE TABLE "q""t"(id INTEGER PRIMARY KEY, "x""y" TEXT))");
  EXPECT_EQ(read_table_columns(conn, "q\"t"), (std::vector<ColumnRecord>{{"id", "INTEGER", 1}, {"x\"y", "TEXT", 0}}));
  EXPECT_EQ(table_column_info(conn, {"q\"t", {}}, false), (std::vector<std::string>{"id", "x\"y"}));
  // The key is id alone, so the clause has one parameter and the quoted column stays out of it.
  EXPECT_EQ(build_primary_key_clause(read_table_columns(conn, "q\"t")), R"("id" IS ?1)");
}

}  // namespace
}  // namespace qm::restore
