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
  conn.exec("PRAGMA query_only = OFF");
  sql::set_write_refusal(conn, std::nullopt);
}

void close_write_gate_until_reopen(sql::Connection& conn) {
  // The mark with the gate open: query_only refuses the temporary table's creation too.
  if (write_gate_closed(conn)) open_write_gate(conn);
  try {
    conn.exec("CREATE TEMP TABLE IF NOT EXISTS write_gate_held_until_reopen(held)");
  } catch (...) {
    close_write_gate(conn);
    throw;
  }
  close_write_gate(conn);
}

bool write_gate_held_until_reopen(sql::Connection& conn) {
  sql::Statement st = conn.prepare("SELECT 1 FROM temp.sqlite_schema WHERE name='write_gate_held_until_reopen'");
  return st.step();
}

bool write_gate_closed(const sql::Connection& conn) { return sql::write_refusal(conn).has_value(); }

void check_write_gate(const sql::Connection& conn) {
  if (write_gate_closed(conn)) throw recovery_required_error();
}

}  // namespace qm::db
