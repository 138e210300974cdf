/*
 * Brings remote events into the database and rebuilds or checks the projections made from the log.
 * Events come either in one call to apply_remote_events, or through stage_remote_events followed
 * by finalize_staged_events. Start-up recovery runs the same finishing step as finalize, so events
 * left staged when the program stopped are taken up at the next start.
 */
#include "commands/projection_commands.h"

#include <cstdint>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "core/log.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "events/projection_rebuild.h"
#include "events/remote_events.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

using events::EventRow;
using events::RemoteSeqs;

shell::Reply stage_remote_events(commands::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  // Absent sequence numbers stay an empty optional, which the store can tell apart from an empty
  // list.
  const RemoteSeqs seqs = call.args().optional<std::vector<std::int64_t>>("seqs");
  shell::App& app = call.app;
  const std::uint64_t staged = with_db(call, [&](sql::Connection& conn) {
    return events::stage_remote_events(conn, app.body_state<db::DataDir>().path(), events, seqs);
  });
  return shell::ok_encoded(staged);
}

shell::Reply apply_remote_events(commands::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  const RemoteSeqs seqs = call.args().optional<std::vector<std::int64_t>>("seqs");
  shell::App& app = call.app;
  const auto report = with_db(call, [&](sql::Connection& conn) {
    return events::apply_remote_events(conn, app.body_state<db::DataDir>().path(), events, seqs);
  });
  return shell::ok_encoded(report);
}

// Takes no arguments, since it works on what was staged earlier. The report can be empty, as
// recover_staged_events also allows for, and is encoded as it comes.
shell::Reply finalize_staged_events(commands::CommandCall& call) {
  shell::App& app = call.app;
  const auto report = with_db(call, [&](sql::Connection& conn) {
    return events::finish_staged_events(conn, app.body_state<db::DataDir>().path());
  });
  return shell::ok_encoded(report);
}

shell::Reply rebuild_projections(commands::CommandCall& call) {
  const auto report = with_db(call, [](sql::Connection& conn) { return events::rebuild_projections_tx(conn); });
  return shell::ok_encoded(report);
}

// Answers the outcome of the comparison and starts no rebuild afterwards; a caller that wants one
// calls rebuild_projections.
shell::Reply verify_projections(commands::CommandCall& call) {
  const auto result = with_db(call, [](sql::Connection& conn) { return events::verify_projections_against_log(conn); });
  return shell::ok_encoded(result);
}

// A CommandError ends here as a log line, so start-up goes on; other exception types still reach
// the caller.
void recover_staged_events(db::Db& db, const db::DataDir& data_dir) {
  try {
    // Start-up recovery runs outside any command call, so it takes `Db` itself.
    const auto report =
        db.with([&](sql::Connection& conn) { return events::finish_staged_events(conn, data_dir.path()); });
    // Tests for a report and not for its count, so a report with 0 replayed events is logged too.
    if (report) {
      log::info(kStartupRecoveryTarget, "recovered staged sync events: replayed {} event(s)", report->events_replayed);
    }
  } catch (const CommandError& e) {
    log::error(kStartupRecoveryTarget, "staged-event recovery failed: {}", e.display());
  }
}

}  // namespace qm::commands
