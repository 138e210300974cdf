// Transactions on a connection: the one place that leaves no transaction open behind a failure. A
// rollback's own failure is dropped, because it would only hide the error that led to it. Runs on the
// thread that holds the connection (the `Db` lock); a body must not end the transaction itself.
#pragma once

#include <type_traits>

#include "core/sqlite.h"

namespace qm::sql {

// "ROLLBACK" when a transaction is open; never throws.
void rollback_if_open(Connection& conn) noexcept;

// "BEGIN DEFERRED" (the connection's default behaviour), the body, "COMMIT". Any failure of the body or
// of the commit rolls the transaction back and is passed on unchanged. Returns what the body returns.
template <class Body>
auto in_deferred_transaction(Connection& conn, Body&& body) -> decltype(body()) {
  conn.exec("BEGIN DEFERRED");
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      conn.exec("COMMIT");
    } else {
      auto result = body();
      conn.exec("COMMIT");
      return result;
    }
  } catch (...) {
    rollback_if_open(conn);
    throw;
  }
}

// "BEGIN DEFERRED", the body, then "ROLLBACK" whatever the outcome: a read that must see one state of
// the database and must leave nothing behind. Returns what the body returns or passes its failure on.
template <class Body>
auto in_rolled_back_transaction(Connection& conn, Body&& body) -> decltype(body()) {
  conn.exec("BEGIN DEFERRED");
  struct RollBack {
    Connection& conn;
    ~RollBack() { rollback_if_open(conn); }
  } roll_back{conn};
  return body();
}

}  // namespace qm::sql
