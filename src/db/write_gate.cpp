#include "db/write_gate.h"

namespace qm::db {

CommandError recovery_required_error() {
  return CommandError::backup_recovery_required(std::string(kRecoveryRequiredMessage));
}

void close_write_gate(sql::Connection& conn) {
  // The refusal first: from the moment the pragma holds, every refused write already answers it.
  conn.set_write_refusal(recovery_required_error());
  conn.exec("PRAGMA query_only = ON");
}

void open_write_gate(sql::Connection& conn) {
  conn.exec("PRAGMA query_only = OFF");
  conn.set_write_refusal(std::nullopt);
}

bool write_gate_closed(const sql::Connection& conn) { return conn.write_refusal().has_value(); }

void check_write_gate(const sql::Connection& conn) {
  if (write_gate_closed(conn)) throw recovery_required_error();
}

}  // namespace qm::db
