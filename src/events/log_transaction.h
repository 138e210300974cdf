// The event log's own transactions: "BEGIN DEFERRED" (the connection's default behaviour), the body,
// "COMMIT"; after any failure, a "ROLLBACK" when a transaction is still open (an error of the rollback
// itself is dropped: the first error wins). A failed COMMIT is rolled back the same way.
//
// Runs on the thread that holds the connection (the `Db` lock); the body must not end the transaction
// itself.
#pragma once

#include <type_traits>

#include "core/command_error.h"
#include "core/sqlite.h"

namespace qm::events {

template <class Body>
auto in_log_transaction(sql::Connection& conn, Body&& body) -> decltype(body()) {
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
    if (conn.in_transaction()) {
      try {
        conn.exec("ROLLBACK");
      } catch (const CommandError&) {
      }
    }
    throw;
  }
}

}  // namespace qm::events
