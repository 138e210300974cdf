/*
 * Moves event rows between the caller and the event log: whole batches in, rows after an optional
 * clock position or a list of aggregate ids out. Three handlers go through with_db; the id listing
 * enters the blocking pool directly so that it can decide whether to take the lock.
 */
#include "commands/event_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_log.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

using events::EventRow;
using events::Hlc;

shell::Reply commit_events(commands::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  auto report = with_db(call, [&](sql::Connection& conn) { return events::commit_events_tx(conn, events); });
  return shell::ok_encoded(report);
}

shell::Reply append_events(commands::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  // The append has no result to report, so success is a plain null, where commit_events answers a
  // report.
  with_db(call, [&](sql::Connection& conn) { events::append_events_tx(conn, events); });
  return shell::ok_null();
}

shell::Reply read_events_since(commands::CommandCall& call) {
  // Without a position the store gets an empty optional, not a rejected call.
  const std::optional<Hlc> after = call.args().optional<Hlc>("after");
  auto rows = with_db(call, [&](sql::Connection& conn) { return events::read_events_since(conn, after); });
  return shell::ok_encoded(rows);
}

shell::Reply list_event_aggregate_ids(commands::CommandCall& call) {
  const auto types = call.args().required<std::vector<std::string>>("types");
  shell::App& app = call.app;
  // The return type is spelled out because `return {}` gives the lambda nothing to deduce it from.
  auto ids = call.blocking([&]() -> std::vector<std::string> {
    if (types.empty()) return {};
    // Not with_db: an empty list answers without waiting for `Db`.
    return app.body_state<db::Db>().with(
        [&](sql::Connection& conn) { return events::list_event_aggregate_ids(conn, types); });
  });
  return shell::ok_encoded(ids);
}

}  // namespace qm::commands
