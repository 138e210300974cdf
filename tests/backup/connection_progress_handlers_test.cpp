/*
 * Checks that SQLite progress handlers stop a running statement once a shared flag is raised or a
 * deadline has passed, and that they let go of the flag when replaced, removed or closed with
 * their connection. The SQL function tick counts rows from inside the statement and can raise the
 * flag at a chosen row, so the tests need no second thread and can measure how far a statement ran
 * on. Ownership is checked through the flag's use_count.
 */
#include "backup/connection_progress_handlers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qm::backup {
namespace {

// Counts the rows a statement has produced and raises the flag at row `raise_at`.
struct RowTicker {
  std::int64_t rows = 0;
  // At 0 it never matches, because the count is already 1 at the first comparison; flag may then
  // stay null.
  std::int64_t raise_at = 0;
  std::atomic<bool>* flag = nullptr;
};

// Returns the running count, so max(tick(i)) equals the number of rows produced. The test for
// equality raises the flag only once per count.
void tick(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* ticker = static_cast<RowTicker*>(sqlite3_user_data(ctx));
  if (++ticker->rows == ticker->raise_at) ticker->flag->store(true);
  sqlite3_result_int64(ctx, ticker->rows);
}

// The aggregate makes a single step() work through all the rows, and 100000000 of them leave ample
// time for an interruption.
constexpr const char* kLongStatement =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000000) SELECT max(tick(i)) FROM n";

int run_interruptible(sql::Connection& conn) {
  sql::Statement stmt = conn.prepare(kLongStatement);
  try {
    stmt.step();
  } catch (const CommandError&) {
    // The connection's own SQLite code is read, so callers can tell an interruption from another
    // failure; stmt, declared outside the try, is still alive at this point.
    return sqlite3_errcode(conn.handle());
  }
  return SQLITE_OK;
}

TEST(ConnectionProgressHandlers, ARaisedFlagStopsTheStatementWithinAboutAThousandSteps) {
  sql::Connection conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RowTicker ticker{0, 50000, flag.get()};
  // SQLite keeps the address of ticker, so later resets assign to the same object instead of
  // making a new one.
  ASSERT_EQ(sqlite3_create_function(conn.handle(), "tick", 1, SQLITE_UTF8, &ticker, &tick, nullptr, nullptr), SQLITE_OK);
  set_cancel_progress_handler(conn, flag);
  EXPECT_EQ(run_interruptible(conn), SQLITE_INTERRUPT);
  // Each row takes several virtual-machine steps, so fewer than 1000 rows follow the raise.
  EXPECT_GE(ticker.rows, 50000);
  EXPECT_LT(ticker.rows, 51000);

  // Removed: the statement runs on past the flag.
  set_cancel_progress_handler(conn, nullptr);
  // The flag is still raised from the first run, so a handler left in place would stop this
  // statement early, well before its 5000 rows.
  ticker = RowTicker{0, 1, flag.get()};
  sql::Statement short_one = conn.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) SELECT max(tick(i)) FROM n");
  ASSERT_TRUE(short_one.step());
  EXPECT_EQ(short_one.column_int64(0), 5000);
}

TEST(ConnectionProgressHandlers, InstallingASecondHandlerReleasesTheFirst) {
  sql::Connection conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  set_cancel_progress_handler(conn, first);
  // One reference is the local variable, the other is held by the installed handler.
  EXPECT_EQ(first.use_count(), 2);
  install_preflight_probe(conn, second, std::chrono::steady_clock::now() + std::chrono::minutes(5));
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 2);
  // The handler moves with its connection and goes with it.
  sql::Connection moved = std::move(conn);
  EXPECT_EQ(second.use_count(), 2);
  // Assigning an empty connection closes the old one, which drops the handler's reference and
  // leaves only the local one.
  moved = sql::Connection();
  EXPECT_EQ(second.use_count(), 1);
}

TEST(ConnectionProgressHandlers, AScopedHandlerStopsStatementsOnlyWhileTheScopeLasts) {
  sql::Connection conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  RowTicker ticker;
  ASSERT_EQ(sqlite3_create_function(conn.handle(), "tick", 1, SQLITE_UTF8, &ticker, &tick, nullptr, nullptr), SQLITE_OK);
  {
    // The scope needs a name: an unnamed temporary would end with this line, before the statement
    // runs.
    const CancelHandlerScope scope(conn, flag);
    EXPECT_EQ(flag.use_count(), 2);
    EXPECT_EQ(run_interruptible(conn), SQLITE_INTERRUPT);
    EXPECT_LT(ticker.rows, 1000);
  }
  // Gone with the scope, and its reference to the flag with it: the raised flag no longer stops anything.
  EXPECT_EQ(flag.use_count(), 1);
  // The count must restart at 0, or the rows of the interrupted run would be added to the 5000
  // expected below.
  ticker = RowTicker{};
  sql::Statement short_one = conn.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) SELECT max(tick(i)) FROM n");
  ASSERT_TRUE(short_one.step());
  EXPECT_EQ(short_one.column_int64(0), 5000);
}

TEST(ConnectionProgressHandlers, ThePreflightProbeStopsAtItsDeadlineOrOnTheFlag) {
  const struct {
    const char* rule;
    bool flag;
    // A negative value puts the deadline in the past before the statement starts.
    std::chrono::steady_clock::duration deadline_from_now;
    int rc;
  } kCases[] = {
      {"deadline passed", false, -std::chrono::seconds(1), SQLITE_INTERRUPT},
      {"flag raised", true, std::chrono::minutes(5), SQLITE_INTERRUPT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    sql::Connection conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    RowTicker ticker;
    ASSERT_EQ(sqlite3_create_function(conn.handle(), "tick", 1, SQLITE_UTF8, &ticker, &tick, nullptr, nullptr), SQLITE_OK);
    // The handler is given the only lasting reference to this flag, so it has to share ownership
    // to keep it alive.
    install_preflight_probe(conn, std::make_shared<std::atomic<bool>>(c.flag),
                            std::chrono::steady_clock::now() + c.deadline_from_now);
    EXPECT_EQ(run_interruptible(conn), c.rc);
    EXPECT_LT(ticker.rows, 1000);
  }
}

}  // namespace
}  // namespace qm::backup
