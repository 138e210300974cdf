// The event log's own transactions: "BEGIN DEFERRED" (the connection's default behaviour), the body,
// "COMMIT"; after any failure, a "ROLLBACK" when a transaction is still open (an error of the rollback
// itself is dropped: the first error wins). A failed COMMIT is rolled back the same way.
//
// Runs on the thread that holds the connection (the `Db` lock); the body must not end the transaction
// itself.
#pragma once

#include <utility>

#include "core/transaction.h"

namespace qm::events {

template <class Body>
auto in_log_transaction(sql::Connection& conn, Body&& body) -> decltype(body()) {
  return sql::in_deferred_transaction(conn, std::forward<Body>(body));
}

}  // namespace qm::events
