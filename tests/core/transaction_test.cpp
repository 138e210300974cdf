// The transaction helpers: what each way out of a body leaves in the database, and that none of them
// leaves a transaction open, a COMMIT refused by a deferred foreign key included.
#include "core/transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <string_view>

namespace qm::sql {
namespace {

enum class WayOut { commit, return_early, throw_error, refused_commit };

// A write, then one way out of the scoped transaction.
void write_then(Connection& conn, WayOut way) {
  ImmediateTransaction tx(conn);
  conn.exec("INSERT INTO parent VALUES (1)");
  if (way == WayOut::return_early) return;
  if (way == WayOut::throw_error) throw std::runtime_error("body failed");
  if (way == WayOut::refused_commit) conn.exec("INSERT INTO child VALUES (7)");  // no parent 7: COMMIT refuses
  tx.commit();
}

// The same through in_immediate_transaction (a body has no early return there).
void write_in_body_then(Connection& conn, WayOut way) {
  in_immediate_transaction(conn, [&] {
    conn.exec("INSERT INTO parent VALUES (1)");
    if (way == WayOut::throw_error) throw std::runtime_error("body failed");
    if (way == WayOut::refused_commit) conn.exec("INSERT INTO child VALUES (7)");
  });
}

std::int64_t parents(Connection& conn) {
  Statement st = conn.prepare("SELECT count(*) FROM parent");
  st.step();
  return st.column_int64(0);
}

TEST(Transactions, EveryWayOutButTheCommitLeavesNothingAndNoTransactionOpen) {
  struct Case {
    std::string_view name;
    std::function<void(Connection&, WayOut)> run;
    WayOut way;
    bool fails;
    std::int64_t kept;
  };
  const Case cases[] = {
      {"scoped, committed", write_then, WayOut::commit, false, 1},
      {"scoped, returned before the commit", write_then, WayOut::return_early, false, 0},
      {"scoped, the body threw", write_then, WayOut::throw_error, true, 0},
      {"scoped, the COMMIT was refused", write_then, WayOut::refused_commit, true, 0},
      {"in a body, committed", write_in_body_then, WayOut::commit, false, 1},
      {"in a body, the body threw", write_in_body_then, WayOut::throw_error, true, 0},
      {"in a body, the COMMIT was refused", write_in_body_then, WayOut::refused_commit, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn.exec(
        "PRAGMA foreign_keys=ON;"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    bool failed = false;
    try {
      c.run(conn, c.way);
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.fails);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(parents(conn), c.kept);
  }
}

TEST(Transactions, ARolledBackReadLeavesNothingWhateverItsBodyDid) {
  Connection conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  const std::int64_t seen = in_rolled_back_transaction(conn, [&] {
    conn.exec("INSERT INTO parent VALUES (1)");
    return parents(conn);
  });
  EXPECT_EQ(seen, 1);
  EXPECT_THROW(in_rolled_back_transaction(conn, [&] {
                 conn.exec("INSERT INTO parent VALUES (2)");
                 throw std::runtime_error("body failed");
               }),
               std::runtime_error);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(parents(conn), 0);
}

}  // namespace
}  // namespace qm::sql
