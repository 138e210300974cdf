// The write gate of the live database. A restore that failed and could not put the managed files back
// leaves restored files over a database without the restore; until a journal run finishes that rollback,
// nothing may write the database or the managed files, or the two would drift further apart. Closing the
// gate sets "PRAGMA query_only" on the connection, so every write statement fails inside SQLite and
// changes nothing, and marks the connection so that this failure answers "backup/recovery-required"
// "Backup file rollback must finish before normal app writes resume" instead of SQLite's read-only text.
// Writers of managed files that reach the disk before the database (the blob store) ask
// `check_write_gate` first. Reads keep working.
//
// The gate belongs to the connection (the one in `Db`), so it is reached by whoever holds the `Db` lock;
// a freshly opened connection starts open. run_full_restore_journal lifts it for its own run and leaves
// it open when the run succeeds; settle_failed_full_restore closes it when the rollback fails. A restore
// whose COMMIT failed while committing closes it until the database is opened again: that connection
// cannot tell whether the COMMIT survives (the write-ahead log may hold it while the connection reads
// the database without it), so no journal run on it may lift the gate. Not thread-safe beyond the
// connection itself: call with the connection held.
#pragma once

#include <string_view>
#include <utility>

#include "core/command_error.h"
#include "core/sqlite.h"

namespace qm::db {

inline constexpr std::string_view kRecoveryRequiredMessage =
    "Backup file rollback must finish before normal app writes resume";

// "backup/recovery-required" "Backup file rollback must finish before normal app writes resume".
CommandError recovery_required_error();

// Closes the gate: "PRAGMA query_only = ON" and the connection's read-only failures answered with
// recovery_required_error. Idempotent; may run inside or outside a transaction.
void close_write_gate(sql::Connection& conn);
// Opens it again: "PRAGMA query_only = OFF" and SQLite's own read-only text restored. Idempotent. A gate
// held until reopen is not opened: recovery_required_error() is thrown and nothing changes.
void open_write_gate(sql::Connection& conn);
// Closes the gate for the rest of the connection's life: nothing opens it again (open_write_gate and
// with_write_gate_lifted refuse). The hold is kept beside the connection's write refusal
// (core/sqlite_write_refusal.h), not in the database, so it cannot fail, and goes when the connection
// closes. Idempotent; may run inside or outside a transaction.
void close_write_gate_until_reopen(sql::Connection& conn);
bool write_gate_held_until_reopen(const sql::Connection& conn);
bool write_gate_closed(const sql::Connection& conn);
// Throws recovery_required_error while the gate is closed; for writes that begin outside SQLite.
void check_write_gate(const sql::Connection& conn);

// Runs f() with the gate open (the recovery's own writes must pass) and leaves it open when f returns;
// when f throws, the gate is closed again if it was closed before, and the error goes on unchanged. A gate
// held until the connection is opened again is not lifted: recovery_required_error() is thrown, f not run.
template <class F>
decltype(auto) with_write_gate_lifted(sql::Connection& conn, F&& f) {
  const bool was_closed = write_gate_closed(conn);
  if (was_closed) open_write_gate(conn);
  try {
    return std::forward<F>(f)();
  } catch (...) {
    if (was_closed) close_write_gate(conn);
    throw;
  }
}

}  // namespace qm::db
