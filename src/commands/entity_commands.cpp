/*
 * Passes a registry query, or one event with the revision it expects, to the entity store and
 * encodes what comes back. Decoding ends before with_db starts and encoding begins after it
 * returns, so `Db` is held only for the store call itself.
 */
#include "commands/entity_commands.h"

#include <nlohmann/json.hpp>

#include <string>

#include "assistant/entity_mutations.h"
#include "assistant/entity_queries.h"
#include "commands/db_task.h"
#include "events/event_row.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply entity_query(commands::CommandCall& call) {
  // Taken as it comes: the store function validates the query value itself.
  const nlohmann::json query = call.args().required<nlohmann::json>("query");
  const assistant::EntityQueryPage page =
      with_db(call, [&](sql::Connection& conn) { return assistant::query_entity_registry(conn, query); });
  return shell::ok_encoded(page);
}

shell::Reply entity_commit(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const events::EventRow event = args.required<events::EventRow>("event");
  const std::string expected_revision = args.required<std::string>("expectedRevision");
  // The expected revision travels into the same locked call as the event, so no other user of `Db`
  // can change the registry between the revision check and the write.
  const assistant::EntityCommitResult result = with_db(
      call, [&](sql::Connection& conn) { return assistant::commit_entity_decision(conn, event, expected_revision); });
  return shell::ok_encoded(result);
}

}  // namespace qm::commands
