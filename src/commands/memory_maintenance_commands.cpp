/*
 * Reads the active memories and applies a maintenance plan to them, each in its own with_db call.
 * The database is not held between the two commands, which is why the commit brings conditions
 * along with its events.
 */
#include "commands/memory_maintenance_commands.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "assistant/memory_maintenance.h"
#include "assistant/memory_record.h"
#include "assistant/memory_snapshot.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_row.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply memories_snapshot(commands::CommandCall& call) {
  // May be left out: an empty optional then reaches the store, whereas memories_page rejects a
  // call without a query.
  const std::optional<nlohmann::json> query = call.args().optional<nlohmann::json>("query");
  const std::vector<assistant::MemoryInspection> snapshot = with_db(
      call, [&](sql::Connection& conn) { return assistant::snapshot_active_memories(conn, query); });
  return shell::ok_encoded(snapshot);
}

shell::Reply memory_maintenance_commit(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  // Both lists are decoded whole, so one malformed element rejects the plan before anything is
  // written.
  const auto conditions = args.required<std::vector<assistant::MemoryCondition>>("conditions");
  const auto events = args.required<std::vector<events::EventRow>>("events");
  const std::vector<assistant::MemoryInspection> after = with_db(
      call, [&](sql::Connection& conn) { return assistant::run_memory_maintenance(conn, conditions, events); });
  return shell::ok_encoded(after);
}

}  // namespace qm::commands
