/*
 * Runs statements against in-memory SQLite databases and checks what comes back: values read
 * through Row, or the exact code and text of the CommandError that error_of catches. A statement
 * is prepared, given its parameters, stepped, and each row is handed to a reader function; the
 * tests take these stages one at a time. Several then run the same statement again to show that a
 * failure leaves it usable. The cache tests compare raw statement handles to tell reuse from a new
 * preparation, and count the statements SQLite still holds to tell finalized from merely
 * forgotten.
 */
#include "db/query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <climits>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace qm::db {
namespace {

using testing_support::error_of;

// Each call opens a separate, empty database that lives as long as its connection, so tests cannot
// see each other's tables.
sql::Connection memory_db() {
  return sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// One row with one column of each storage class, plus a few awkward values.
class QueryFrame : public ::testing::Test {
 protected:
  sql::Connection conn = memory_db();
  void SetUp() override {
    // Tests address these columns by position, i being 0 and jbad 9, so a new column belongs at
    // the end. The CAST stores the bytes ff 61 as TEXT without checking them, which gives a text
    // value that is not valid UTF-8.
    conn.exec(
        "CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB, n INTEGER, neg INTEGER, digits TEXT, bad TEXT, "
        "j TEXT, jbad TEXT);"
        "INSERT INTO v VALUES (7, 1.5, 'abc', x'0001', NULL, -3, '42', CAST(x'ff61' AS TEXT), "
        "'{}  \n', '{} x');");
  }
  // Reads one column of the row through `read`.
  template <class F>
  auto read(F&& read) {
    // The statement ends with this call, so a reader must return something that owns its data and
    // not a view into the row.
    sql::Statement st = prepare_statement(conn, "SELECT * FROM v");
    return query_row(st, {}, read);
  }
};

TEST_F(QueryFrame, ConversionsThatSucceed) {
  EXPECT_EQ(read([](const Row& r) { return r.integer(0); }), 7);
  EXPECT_EQ(read([](const Row& r) { return r.count(0); }), 7u);
  EXPECT_EQ(read([](const Row& r) { return r.optional_integer(4); }), std::nullopt);
  EXPECT_EQ(read([](const Row& r) { return r.boolean(0); }), true);
  EXPECT_EQ(read([](const Row& r) { return r.optional_boolean(4); }), std::nullopt);
  EXPECT_EQ(read([](const Row& r) { return r.real(1); }), 1.5);
  EXPECT_EQ(read([](const Row& r) { return r.real(0); }), 7.0);  // INTEGER into real is the one coercion
  EXPECT_EQ(read([](const Row& r) { return r.text(2); }), "abc");
  EXPECT_EQ(read([](const Row& r) { return r.text("T"); }), "abc");  // names ignore ASCII case
  EXPECT_EQ(read([](const Row& r) { return r.optional_text(4); }), std::nullopt);
  EXPECT_EQ(read([](const Row& r) { return r.bytes(3); }), (std::vector<std::uint8_t>{0, 1}));
  // The stored text is an empty object followed by spaces and a newline: trailing whitespace is
  // accepted, unlike the trailing x in jbad.
  EXPECT_EQ(read([](const Row& r) { return r.json("j"); }), nlohmann::json::object());
  EXPECT_EQ(read([](const Row& r) { return r.json(4); }), std::nullopt);
  // value() hands over the bytes without the UTF-8 check that makes text() fail on this same
  // column. The literal is split because "\xffa" would be read as a single hex escape.
  EXPECT_EQ(read([](const Row& r) { return r.value(7); }), sql::Value(std::string("\xff" "a")));
}

TEST_F(QueryFrame, ConversionErrorTable) {
  struct Case {
    const char* rule;
    std::function<void(const Row&)> read;
    // The whole message is compared, so the index and column name in it count too. Position 10 is
    // the first one past the ten columns, 0 to 9.
    const char* message;
  } cases[] = {
      {"NULL read as integer", [](const Row& r) { r.integer(4); }, "Invalid column type Null at index: 4, name: n"},
      {"digits stored as text are not an integer", [](const Row& r) { r.integer(6); },
       "Invalid column type Text at index: 6, name: digits"},
      {"REAL read as integer", [](const Row& r) { r.integer(1); }, "Invalid column type Real at index: 1, name: r"},
      {"BLOB read as text", [](const Row& r) { r.text(3); }, "Invalid column type Blob at index: 3, name: b"},
      {"TEXT read as bytes", [](const Row& r) { r.bytes(2); }, "Invalid column type Text at index: 2, name: t"},
      {"TEXT read as real", [](const Row& r) { r.real(2); }, "Invalid column type Text at index: 2, name: t"},
      {"NULL read as boolean", [](const Row& r) { r.boolean(4); }, "Invalid column type Null at index: 4, name: n"},
      {"TEXT read as optional integer", [](const Row& r) { r.optional_integer(2); },
       "Invalid column type Text at index: 2, name: t"},
      {"negative count", [](const Row& r) { r.count(5); }, "Integer -3 out of range at index 5"},
      {"text that is not UTF-8", [](const Row& r) { r.text(7); },
       "Conversion error from type Text at index: 7, invalid utf-8 sequence from index 0"},
      {"position past the row", [](const Row& r) { r.integer(10); }, "Invalid column index: 10"},
      {"unknown name", [](const Row& r) { r.integer("nope"); }, "Invalid column name: nope"},
  };
  for (const auto& c : cases) {
    // The table's readers return nothing, so the wrapper returns a dummy 0 for query_row to pass
    // on.
    CommandError e = error_of([&] { read([&](const Row& r) { c.read(r); return 0; }); });
    EXPECT_EQ(e, CommandError("db/error", c.message)) << c.rule;
  }
}

TEST_F(QueryFrame, JsonTrailingTextFailsAtPositionZero) {
  CommandError e = error_of([&] { read([](const Row& r) { return r.json(9); }); });
  EXPECT_EQ(e.code, "db/error");
  // Columns count from 1 within the text '{} x', so the x is at column 4. The index says 0
  // although the value was read from column 9.
  EXPECT_EQ(e.message, "Conversion error from type Text at index: 0, trailing characters at line 1 column 4");
}

TEST_F(QueryFrame, MissingRowAndCounts) {
  conn.exec("CREATE TABLE empty(x INTEGER)");
  sql::Statement one = prepare_statement(conn, "SELECT x FROM empty");
  EXPECT_EQ(error_of([&] { query_row(one, {}, [](const Row& r) { return r.integer(0); }); }),
            CommandError("db/error", "Query returned no rows"));
  // The same empty result is an error for query_row and nullopt here. The statement is the one
  // that has just failed, so a failed call must leave it ready to run.
  EXPECT_EQ(query_row_optional(one, {}, [](const Row& r) { return r.integer(0); }), std::nullopt);
  sql::Statement count = prepare_statement(conn, "SELECT COUNT(*) FROM empty");
  // An aggregate without GROUP BY yields one row even over an empty table, so this reads 0 and
  // does not fail.
  EXPECT_EQ(query_row(count, {}, [](const Row& r) { return r.integer(0); }), 0);
}

TEST_F(QueryFrame, SingleRowTakesTheFirstAndCanRunAgain) {
  conn.exec("CREATE TABLE two(x INTEGER); INSERT INTO two VALUES (1), (2);");
  sql::Statement st = prepare_statement(conn, "SELECT x FROM two WHERE x >= ?1 ORDER BY x");
  // With 1 bound, both rows match and the second is never read. The next call can bind 2 only if
  // the statement was reset after this one, since SQLite refuses to bind while a statement is in
  // the middle of its rows.
  EXPECT_EQ(query_row(st, {1}, [](const Row& r) { return r.integer(0); }), 1);
  EXPECT_EQ(query_row(st, {2}, [](const Row& r) { return r.integer(0); }), 2);
}

TEST_F(QueryFrame, ParameterChecks) {
  sql::Statement st = prepare_statement(conn, "SELECT ?1 + ?2");
  auto get = [](const Row& r) { return r.integer(0); };
  EXPECT_EQ(error_of([&] { query_row(st, {1}, get); }),
            CommandError("db/error", "Wrong number of parameters passed to query. Got 1, needed 2"));
  EXPECT_EQ(error_of([&] { query_row(st, {}, get); }),
            CommandError("db/error", "Wrong number of parameters passed to query. Got 0, needed 2"));
  // Counting stops one past the statement's own count.
  EXPECT_EQ(error_of([&] { query_row(st, {1, 2, 3, 4}, get); }),
            CommandError("db/error", "Wrong number of parameters passed to query. Got 3, needed 2"));
  // Three refused calls later the statement still takes a correct list: 1 + 2 gives 3.
  EXPECT_EQ(query_row(st, {1, 2}, get), 3);
  // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite can
  // store, so it is refused and not wrapped to a negative number.
  EXPECT_EQ(error_of([&] { query_row(st, {std::uint64_t{1} << 63, 1}, get); }),
            CommandError("db/error", "out of range integral type conversion attempted"));
  // An unsigned value that fits binds as a plain integer, and a filled optional binds as its
  // content: 5 + 2 gives 7.
  EXPECT_EQ(query_row(st, {std::uint64_t{5}, std::optional<int>(2)}, get), 7);
}

TEST_F(QueryFrame, OversizedTextIsRefusedBeforeSqlite) {
  // An untouched anonymous mapping gives a text view of INT_MAX bytes without using the memory.
  const std::size_t size = static_cast<std::size_t>(INT_MAX);
  // The views below point straight into this mapping, so it must stay in place until both calls
  // have returned.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  sql::Statement st = prepare_statement(conn, "SELECT length(?1)");
  const std::string_view huge(static_cast<const char*>(p), size);
  EXPECT_EQ(error_of([&] { query_row(st, {huge}, [](const Row& r) { return r.integer(0); }); }),
            CommandError("db/error", "Error code 18: string or blob too big"));
  // The same size as a byte span takes the blob route and must meet the same limit.
  EXPECT_EQ(error_of([&] {
              query_row(st, {std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), size)},
                        [](const Row& r) { return r.integer(0); });
            }),
            CommandError("db/error", "Error code 18: string or blob too big"));
  ::munmap(p, size);
}

TEST_F(QueryFrame, ValuesBindAsTheirClass) {
  // typeof shows the storage class SQLite received. The sixth parameter is returned as it is, so
  // its value can be checked too.
  sql::Statement st = prepare_statement(conn, "SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), ?6");
  const sql::Value blob = std::vector<std::uint8_t>{1};
  EXPECT_EQ(query_row(st, {true, 2.5, "t", blob, nullptr, sql::Value(std::int64_t{-4})},
                      [](const Row& r) {
                        // Joining the five class names and the number lets one comparison cover
                        // all six parameters; true arrives as integer, since SQLite has no boolean
                        // class.
                        return r.text(0) + r.text(1) + r.text(2) + r.text(3) + r.text(4) + std::to_string(r.integer(5));
                      }),
            "integerrealtextblobnull-4");
}

TEST_F(QueryFrame, EmptyTextIsNotNull) {
  conn.exec("CREATE TABLE s(x TEXT); INSERT INTO s VALUES (''), (NULL);");
  sql::Statement st = prepare_statement(conn, "SELECT COUNT(*) FROM s WHERE x = ?1");
  // Comparing with NULL is never true in SQL, so an empty string bound as NULL would count 0 rows.
  // The 1 is the row holding ''.
  EXPECT_EQ(query_row(st, {""}, [](const Row& r) { return r.integer(0); }), 1);
  sql::Statement blob = prepare_statement(conn, "SELECT typeof(?1), length(?1)");
  auto pair = [](const Row& r) { return std::make_pair(r.text(0), r.integer(1)); };
  // A default span has a null data pointer, and sqlite3_bind_blob given a null pointer binds NULL.
  // The answer must still be a blob of length 0.
  EXPECT_EQ(query_row(blob, {std::span<const std::uint8_t>()}, pair), std::make_pair(std::string("blob"), 0L));
}

TEST_F(QueryFrame, MultiRowStopsAtTheFirstFailingRow) {
  // The column has no declared type, so 'three' stays TEXT beside the integers.
  conn.exec("CREATE TABLE m(x); INSERT INTO m VALUES (1), (2), ('three'), (4);");
  sql::Statement st = prepare_statement(conn, "SELECT x FROM m ORDER BY rowid");
  // Rows 1 and 2 convert before the third fails, yet the caller gets the error alone and no
  // partial list.
  EXPECT_EQ(error_of([&] { query_rows(st, {}, [](const Row& r) { return r.integer(0); }); }),
            CommandError("db/error", "Invalid column type Text at index: 0, name: x"));
  sql::Statement ok = prepare_statement(conn, "SELECT x FROM m WHERE typeof(x) = 'integer' ORDER BY rowid");
  EXPECT_EQ(query_rows(ok, {}, [](const Row& r) { return r.integer(0); }), (std::vector<std::int64_t>{1, 2, 4}));
}

TEST_F(QueryFrame, PreparationErrors) {
  // A fault located in the text names the statement and the offset.
  EXPECT_EQ(error_of([&] { prepare_statement(conn, "SELECT * FROM nowhere"); }),
            CommandError("db/error", "no such table: nowhere"));  // located by no offset
  // The offset counts from the start of the statement: SELEC is at 0, and in the next case nope
  // follows the seven characters of "SELECT ", so it is at 7.
  EXPECT_EQ(error_of([&] { prepare_statement(conn, "SELEC 1"); }),
            CommandError("db/error", "near \"SELEC\": syntax error in SELEC 1 at offset 0"));
  EXPECT_EQ(error_of([&] { prepare_cached_statement(conn, "SELECT nope FROM v"); }),
            CommandError("db/error", "no such column: nope in SELECT nope FROM v at offset 7"));
}

TEST_F(QueryFrame, EngineFailuresKeepTheirCodes) {
  conn.exec("CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES (1);");
  sql::Statement st = prepare_statement(conn, "INSERT INTO u VALUES (?1)");
  EXPECT_EQ(error_of([&] { execute(st, {1}); }), CommandError("db/error", "UNIQUE constraint failed: u.x"));
  // The constraint failure must not stick to the statement: run again with 2, it inserts one row
  // and answers 1.
  EXPECT_EQ(execute(st, {2}), 1);
}

TEST(StatementCache, ReusesByTextAndSurvivesAMove) {
  sql::Connection conn = memory_db();
  sqlite3_stmt* first = nullptr;
  {
    auto st = prepare_cached_statement(conn, "SELECT ?1");
    // The handle is kept only to compare identity later. The inner block matters: the statement
    // goes back to the cache when st is destroyed, and only then can it be lent again.
    first = st->handle();
    EXPECT_EQ(query_row(*st, {5}, [](const Row& r) { return r.integer(0); }), 5);
  }
  sql::Connection moved = std::move(conn);
  // Surrounding whitespace is not part of the cache key, so this text finds the statement prepared
  // as "SELECT ?1".
  auto again = prepare_cached_statement(moved, "  SELECT ?1\n");
  EXPECT_EQ(again->handle(), first);
  // The cached statement was prepared before the move, so a connection pointer kept from then
  // would still name conn.
  EXPECT_EQ(&again->connection(), &moved);
  // A bad parameter on a cached statement reports through the moved connection's handle.
  EXPECT_EQ(error_of([&] { query_row(*again, {}, [](const Row& r) { return r.integer(0); }); }),
            CommandError("db/error", "Wrong number of parameters passed to query. Got 0, needed 1"));
}

// Counts every statement of the connection that is not yet finalized, whether it is idle in the
// cache or lent out.
int live_statements(sql::Connection& conn) {
  int live = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s; s = sqlite3_next_stmt(conn.handle(), s)) ++live;
  return live;
}

TEST(StatementCache, KeepsAtMostItsCapacity) {
  sql::Connection conn = memory_db();
  constexpr int kCapacity = static_cast<int>(sql::Connection::kStatementCacheCapacity);
  static_assert(kCapacity >= 64, "a mixed batch of events needs more statements than that");
  std::vector<sqlite3_stmt*> handles;
  // The bound is inclusive, so one text more than the capacity is prepared and exactly one must be
  // evicted.
  for (int i = 0; i <= kCapacity; ++i) {
    auto st = conn.prepare_cached(fmt::format("SELECT {}", i));
    handles.push_back(st->handle());
  }
  // "SELECT 0" was the least recently used and has been finalized; the newest one is still cached.
  EXPECT_EQ(conn.prepare_cached(fmt::format("SELECT {}", kCapacity))->handle(), handles[kCapacity]);
  EXPECT_EQ(live_statements(conn), kCapacity);
  // A use makes a statement the most recently used: "SELECT 1" survives the next new text, "SELECT 2" goes.
  EXPECT_EQ(conn.prepare_cached("SELECT 1")->handle(), handles[1]);
  // The temporary is returned at the end of this line, which puts the new text in the cache and
  // pushes out the oldest entry.
  conn.prepare_cached("SELECT 'new'");
  EXPECT_EQ(conn.prepare_cached("SELECT 1")->handle(), handles[1]);
  EXPECT_EQ(live_statements(conn), kCapacity);
}

TEST(StatementCache, ANestedUseOfTheSameTextGetsAStatementOfItsOwn) {
  sql::Connection conn = memory_db();
  auto outer = prepare_cached_statement(conn, "SELECT ?1");
  sqlite3_stmt* cached = outer->handle();
  outer->bind(1, 7);
  // The outer statement is left standing on its row with 7 bound. Lending the same handle to the
  // nested use would rebind and restart it, losing that row.
  ASSERT_TRUE(outer->step());
  {
    auto inner = prepare_cached_statement(conn, "SELECT ?1");
    EXPECT_NE(inner->handle(), cached);
    EXPECT_EQ(query_row(*inner, {8}, [](const Row& r) { return r.integer(0); }), 8);
  }
  // The outer statement's row is untouched, and the nested one was finalized after its use.
  EXPECT_EQ(outer->column_int64(0), 7);
  EXPECT_EQ(live_statements(conn), 1);
  // The outer statement is reset and then given back by moving it into a short-lived local; the
  // line after expects the original handle from the cache again.
  outer->reset();
  { auto done = std::move(outer); }
  EXPECT_EQ(prepare_cached_statement(conn, "SELECT ?1")->handle(), cached);
}

TEST(StatementCache, AFlushFinalizesEvenTheStatementsLentOut) {
  sql::Connection conn = memory_db();
  // The temporary goes straight back, so at the flush "SELECT 1" is idle in the cache while
  // "SELECT 2" is still lent.
  conn.prepare_cached("SELECT 1");
  {
    auto lent = prepare_cached_statement(conn, "SELECT 2");
    conn.flush_statement_cache();
    EXPECT_EQ(live_statements(conn), 1);  // only the lent one, until it comes back
    EXPECT_EQ(query_row(*lent, {}, [](const Row& r) { return r.integer(0); }), 2);
  }
  EXPECT_EQ(live_statements(conn), 0);
  // A statement that outlives its connection's cache is finalized on its way back, not cached.
  auto late = std::make_unique<sql::CachedStatement>(prepare_cached_statement(conn, "SELECT 3"));
  // Assigning a new connection takes away the cache that late was borrowed from. The unique_ptr
  // lets the test choose the moment of return, and the final count shows that nothing landed in
  // the new connection.
  conn = memory_db();
  late.reset();
  EXPECT_EQ(live_statements(conn), 0);
}

TEST(StatementCache, AStatementThatDoesNotPrepareLeavesNoEntry) {
  sql::Connection conn = memory_db();
  EXPECT_EQ(error_of([&] { prepare_cached_statement(conn, "SELECT COUNT(*) FROM missing"); }).code, "db/error");
  // Once the table exists, the very same text must prepare. A failed entry left under that text
  // would get in the way.
  conn.exec("CREATE TABLE missing (x)");
  EXPECT_EQ(query_row(*prepare_cached_statement(conn, "SELECT COUNT(*) FROM missing"), {},
                      [](const Row& r) { return r.integer(0); }),
            0);
}

TEST(ColumnNames, AreFoundIgnoringCaseAndFollowASchemaChange) {
  sql::Connection conn = memory_db();
  conn.exec("CREATE TABLE t (a, B); INSERT INTO t VALUES (1, 2);");
  auto st = prepare_cached_statement(conn, "SELECT * FROM t");
  ASSERT_TRUE(st->step());
  EXPECT_EQ(st->column_index("a"), 0);
  EXPECT_EQ(st->column_index("b"), 1);
  EXPECT_EQ(st->column_index("A"), 0);
  // The statement itself answers -1 for an unknown name; Row turns that into an error below.
  EXPECT_EQ(st->column_index("c"), -1);
  EXPECT_EQ(Row(*st).integer("b"), 2);
  EXPECT_EQ(error_of([&] { Row(*st).integer("c"); }).message, "Invalid column name: c");
  // SQLite notices a changed schema when a run starts, so the statement is reset before it is
  // stepped again.
  st->reset();
  // The changed table makes SQLite prepare "SELECT *" anew, with a column more.
  conn.exec("ALTER TABLE t ADD COLUMN c DEFAULT 3");
  ASSERT_TRUE(st->step());
  // This name was looked up before the change and not found, so neither that miss nor the old
  // column list may be remembered. The existing row reads the default, 3.
  EXPECT_EQ(st->column_index("c"), 2);
  EXPECT_EQ(Row(*st).integer("c"), 3);
}

}  // namespace
}  // namespace qm::db
