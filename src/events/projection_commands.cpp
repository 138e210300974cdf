/*
 * Runs the event store's staging, applying, finishing and rebuilding on the connection that
 * `db.with` lends for the length of one call. The result is handed back through that call, and
 * errors pass to the caller, except in the start-up recovery, which logs a CommandError and
 * returns.
 */
#include "events/projection_commands.h"

#include "core/log.h"
#include "db/data_dir.h"
#include "db/db.h"

namespace qm::events {

std::uint64_t stage_remote_events_blocking(storage::Db& db, const storage::DataDir& data_dir,
                                           const std::vector<EventRow>& events, const RemoteSeqs& seqs) {
  // The lambda captures by reference, which holds because its result is returned from this very
  // call, while the arguments are still alive.
  return db.with([&](sql::Connection& conn) { return stage_remote_events(conn, data_dir.path(), events, seqs); });
}

RemoteApplyReport apply_remote_events_blocking(storage::Db& db, const storage::DataDir& data_dir,
                                               const std::vector<EventRow>& events, const RemoteSeqs& seqs) {
  return db.with([&](sql::Connection& conn) { return apply_remote_events(conn, data_dir.path(), events, seqs); });
}

std::optional<ProjectionRebuildReport> finalize_staged_events_blocking(storage::Db& db,
                                                                       const storage::DataDir& data_dir) {
  return db.with([&](sql::Connection& conn) { return finish_staged_events(conn, data_dir.path()); });
}

ProjectionRebuildReport rebuild_projections_blocking(storage::Db& db) {
  return db.with([](sql::Connection& conn) { return rebuild_projections_tx(conn); });
}

// Gets the `Db` itself, as the verification does its own locking; it must not be wrapped in
// `db.with` like the others.
ProjectionVerification verify_projections_blocking(storage::Db& db) { return verify_projections_against_log(db); }

void recover_staged_events(storage::Db& db, const storage::DataDir& data_dir) {
  // Only CommandError is caught, so an exception of another type still leaves this function.
  try {
    if (auto report = finalize_staged_events_blocking(db, data_dir)) {
      log::info(kStartupRecoveryTarget, "recovered staged sync events: replayed {} event(s)", report->events_replayed);
    }
  } catch (const CommandError& e) {
    log::error(kStartupRecoveryTarget, "staged-event recovery failed: {}", e.display());
  }
}

}  // namespace qm::events
