#include "db/write_gate.h"

#include "core/sqlite_write_refusal.h"

namespace qm::db {

CommandError recovery_required_error() {
  return CommandError::backup_recovery_required(std::string(kRecoveryRequiredMessage));
}

void close_write_gate(sql::Connection& conn) {
  // The refusal first: from the moment the pragma holds, every refused write already answers it.
  sql::set_write_refusal(conn, recovery_required_error());
  conn.exec("PRAGMA query_only = ON");
}

void open_write_gate(sql::Connection& conn) {
  if (write_gate_held_until_reopen(conn)) throw recovery_required_error();
  conn.exec("PRAGMA query_only = OFF");
  sql::set_write_refusal(conn, std::nullopt);
}

void close_write_gate_until_reopen(sql::Connection& conn) {
  // The hold first: from then on no lift opens the gate, whatever the pragma below does.
  sql::hold_write_refusal(conn, recovery_required_error());
  conn.exec("PRAGMA query_only = ON");
}

bool write_gate_held_until_reopen(const sql::Connection& conn) { return sql::write_refusal_held(conn); }

bool write_gate_closed(const sql::Connection& conn) { return sql::write_refusal(conn).has_value(); }

void check_write_gate(const sql::Connection& conn) {
  if (write_gate_closed(conn)) throw recovery_required_error();
}

}  // namespace qm::db
