#include "core/transaction.h"

namespace qm::sql {

void rollback_if_open(Connection& conn) noexcept {
  if (!conn.in_transaction()) return;
  try {
    conn.exec("ROLLBACK");
  } catch (...) {
  }
}

}  // namespace qm::sql
