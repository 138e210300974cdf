/*
 * Turns two calls into work on the capability change feed: one obtains a cursor token, the other
 * presents a cursor with a limit and gets a page back. Both go through with_db, so the feed code
 * runs with `Db` held from start to finish. The dispatch side reaches the wrappers through the
 * handler pair that the last function installs.
 */
#include "commands/capability_change_commands.h"

#include <cstdint>
#include <string>

#include "commands/atomic_commands.h"
#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "plugin_data/capability_changes.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

using plugin_data::ChangeSelector;

shell::Reply capability_changes_open_command(commands::CommandCall& call) {
  const auto args = call.args();
  const auto owner = args.required<std::string>("owner");
  const auto selector = args.required<ChangeSelector>("selector");
  // The body may capture the decoded locals by reference because with_db returns only once the
  // body has finished.
  auto token =
      with_db(call, [&](sql::Connection& conn) { return plugin_data::open_capability_cursor(conn, owner, selector); });
  return shell::ok_encoded(token);
}

shell::Reply capability_changes_read_command(commands::CommandCall& call) {
  const auto args = call.args();
  const auto owner = args.required<std::string>("owner");
  const auto selector = args.required<ChangeSelector>("selector");
  const auto cursor = args.required<std::string>("cursor");
  const auto limit = args.required<std::uint64_t>("limit");
  auto page = with_db(
      call, [&](sql::Connection& conn) { return plugin_data::read_change_feed(conn, owner, selector, cursor, limit); });
  return shell::ok_encoded(page);
}

void install_capability_change_commands() {
  // The order is open, then read. Both functions have the same signature, so a swapped pair would
  // still compile and answer each command with the other's handler.
  install_capability_change_handlers({&capability_changes_open_command, &capability_changes_read_command});
}

}  // namespace qm::commands
