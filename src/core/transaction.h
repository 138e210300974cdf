// Transactions on a connection: the one place that leaves no transaction open behind a failure. A
// rollback's own failure is dropped, because it would only hide the error that led to it. Runs on the
// thread that holds the connection (the `Db` lock); a body must not end the transaction itself.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "core/sqlite.h"

namespace qm::sql {

// "ROLLBACK" when a transaction is open; never throws.
void rollback_if_open(Connection& conn) noexcept;

namespace detail {
// Runs one of the transaction statements ("BEGIN …", "COMMIT") through the connection's statement cache:
// a transaction per request or per event would otherwise compile both anew each time.
void run_transaction_statement(Connection& conn, std::string_view sql);

// A transaction begun by the constructor with `begin`, ended by commit(), and rolled back on every other
// way out, so that none leaves it open.
class ScopedTransaction {
 public:
  ScopedTransaction(Connection& conn, std::string_view begin) : conn_(conn) { run_transaction_statement(conn_, begin); }
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;
  ~ScopedTransaction() {
    if (!committed_) rollback_if_open(conn_);
  }
  void commit() {
    run_transaction_statement(conn_, "COMMIT");  // a failure leaves committed_ unset: the destructor rolls back
    committed_ = true;
  }

 private:
  Connection& conn_;
  bool committed_ = false;
};

template <class Body>
auto in_transaction(Connection& conn, std::string_view begin, Body&& body) -> decltype(body()) {
  ScopedTransaction tx(conn, begin);
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    tx.commit();
  } else {
    auto result = body();
    tx.commit();
    return result;
  }
}
}  // namespace detail

// "BEGIN DEFERRED" (the connection's default behaviour), the body, "COMMIT". Any failure of the body or
// of the commit rolls the transaction back and is passed on unchanged. Returns what the body returns.
template <class Body>
auto in_deferred_transaction(Connection& conn, Body&& body) -> decltype(body()) {
  return detail::in_transaction(conn, "BEGIN DEFERRED", std::forward<Body>(body));
}

// The same with "BEGIN IMMEDIATE": the write lock is held from the first statement, so what the body
// reads cannot change before it commits. A busy database fails the BEGIN itself ("db/locked").
template <class Body>
auto in_immediate_transaction(Connection& conn, Body&& body) -> decltype(body()) {
  return detail::in_transaction(conn, "BEGIN IMMEDIATE", std::forward<Body>(body));
}

// in_immediate_transaction for a body with early returns: "BEGIN IMMEDIATE" when made, "COMMIT" by
// commit(), and a rollback on every other way out (a return before commit(), a throw, a failed COMMIT).
class ImmediateTransaction : public detail::ScopedTransaction {
 public:
  explicit ImmediateTransaction(Connection& conn) : ScopedTransaction(conn, "BEGIN IMMEDIATE") {}
};

// "BEGIN DEFERRED", the body, then "ROLLBACK" whatever the outcome: a read that must see one state of
// the database and must leave nothing behind. Returns what the body returns or passes its failure on.
template <class Body>
auto in_rolled_back_transaction(Connection& conn, Body&& body) -> decltype(body()) {
  const detail::ScopedTransaction never_committed(conn, "BEGIN DEFERRED");
  return body();
}

// For its life, the connection's commits are on disk when they return ("PRAGMA synchronous = FULL": the
// write-ahead log is flushed at each COMMIT) where they were less durable; the earlier level comes back
// when it goes. For a commit that files removed after it rely on, on a connection that otherwise keeps
// NORMAL (a power cut may take its last commits). Made and dropped outside any transaction: SQLite
// refuses the change inside one. Setting the level back cannot fail the caller: a failure there only
// keeps later commits the more durable. A connection that tracks its commits (core/sqlite_commits_on_disk.h)
// counts each of these on disk as it ends, with every commit before it.
class DurableCommits {
 public:
  explicit DurableCommits(Connection& conn);
  ~DurableCommits();
  DurableCommits(const DurableCommits&) = delete;
  DurableCommits& operator=(const DurableCommits&) = delete;

 private:
  Connection& conn_;
  int earlier_;  // the level to set back, or -1 when it already was FULL or more
};

}  // namespace qm::sql
