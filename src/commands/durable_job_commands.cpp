/*
 * Turns five commands into calls on the durable job store. Arguments are decoded into locals
 * first, one store function then runs inside with_db on the connection it is handed, and the
 * record it returns is encoded after with_db has come back. The bodies capture those locals by
 * reference, which holds because with_db yields the body's result before the handler goes on.
 */
#include "commands/durable_job_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "plugin_data/durable_jobs.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply durable_job_create(commands::CommandCall& call) {
  const auto args = call.args();
  const auto owner = args.required<std::string>("owner");
  const auto id = args.required<std::string>("id");
  const auto plan = args.required<nlohmann::json>("plan");
  // The one argument that may be absent: it then reaches the store as an empty optional instead of
  // rejecting the call.
  const auto source = args.optional<nlohmann::json>("source");
  const auto job = with_db(
      call, [&](sql::Connection& conn) { return plugin_data::create_durable_job(conn, owner, id, plan, source); });
  return shell::ok_encoded(job);
}

shell::Reply durable_job_get(commands::CommandCall& call) {
  const auto args = call.args();
  const auto owner = args.required<std::string>("owner");
  const auto id = args.required<std::string>("id");
  const auto job = with_db(call, [&](sql::Connection& conn) { return plugin_data::read_durable_job(conn, owner, id); });
  return shell::ok_encoded(job);
}

shell::Reply durable_job_list(commands::CommandCall& call) {
  const auto args = call.args();
  const auto owner = args.required<std::string>("owner");
  const auto offset = args.required<std::uint64_t>("offset");
  const auto limit = args.required<std::uint64_t>("limit");
  // Runs ahead of with_db, so a refused page never waits for `Db`. Limit comes before offset here
  // and in the list call, the reverse of the decoding above, and since both are 64-bit unsigned a
  // swap would still compile: offset 40 with limit 20 is passed as (owner, 20, 40).
  plugin_data::check_durable_job_page(owner, limit, offset);
  const auto jobs =
      with_db(call, [&](sql::Connection& conn) { return plugin_data::list_durable_jobs(conn, owner, limit, offset); });
  return shell::ok_encoded(jobs);
}

shell::Reply durable_job_checkpoint(commands::CommandCall& call) {
  const auto args = call.args();
  const auto owner = args.required<std::string>("owner");
  const auto id = args.required<std::string>("id");
  const auto expected_revision = args.required<std::string>("expectedRevision");
  // Not const, because the body moves the document into the store; nothing may read it after
  // with_db.
  auto state = args.required<nlohmann::json>("state");
  const auto job = with_db(call, [&](sql::Connection& conn) {
    return plugin_data::checkpoint_durable_job(conn, owner, id, expected_revision, std::move(state));
  });
  return shell::ok_encoded(job);
}

shell::Reply durable_agent_job_owners(commands::CommandCall& call) {
  const auto owners = with_db(call, [&](sql::Connection& conn) { return plugin_data::list_agent_job_owners(conn); });
  return shell::ok_encoded(owners);
}

}  // namespace qm::commands
