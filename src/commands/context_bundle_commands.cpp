/*
 * Moves context bundles and the profile context between the page and the assistant store.
 * Publishing decodes a typed event row, whereas the two reading commands hand their query on as
 * raw JSON, so its form is judged by the store while `Db` is held. Values that are already JSON
 * are written out directly; the others go through ok_encoded.
 */
#include "commands/context_bundle_commands.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "assistant/context_bundle_history.h"
#include "assistant/context_bundle_publication.h"
#include "assistant/profile_context.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_row.h"
#include "json/writer.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply context_bundle_source_revision(commands::CommandCall& call) {
  const std::string revision = with_db(
      call, [](sql::Connection& conn) { return assistant::read_context_bundle_source_revision(conn); });
  return shell::ok_encoded(revision);
}

shell::Reply context_bundle_publish(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto event = args.required<events::EventRow>("event");
  // Passed to the store together with the event, so that the revision is examined under the same
  // hold of `Db` as the publication.
  const auto expected = args.required<std::string>("expectedReadRevision");
  const assistant::BundlePublication published = with_db(
      call, [&](sql::Connection& conn) { return assistant::publish_context_bundle(conn, event, expected); });
  return shell::ok_encoded(published);
}

shell::Reply context_bundle_read(commands::CommandCall& call) {
  // Any JSON value passes this step, a number as well as an object; a missing key rejects the
  // call.
  const auto query = call.args().required<nlohmann::json>("query");
  const std::optional<nlohmann::json> bundle =
      with_db(call, [&](sql::Connection& conn) { return assistant::read_context_bundle(conn, query); });
  // Finding no bundle is a success with the literal null as its value, not a rejection, so callers
  // have to test for it.
  return shell::OkJson{bundle ? json::write_json(*bundle) : std::string("null")};
}

shell::Reply context_bundle_history(commands::CommandCall& call) {
  const auto query = call.args().required<nlohmann::json>("query");
  const nlohmann::json page =
      with_db(call, [&](sql::Connection& conn) { return assistant::read_context_bundle_history(conn, query); });
  // The page is already a JSON value and is written as it stands. Unlike context_bundle_read there
  // is no empty case: the store call returns a value or throws.
  return shell::OkJson{json::write_json(page)};
}

shell::Reply profile_context(commands::CommandCall& call) {
  const assistant::ProfileContext context =
      with_db(call, [](sql::Connection& conn) { return assistant::read_profile_context(conn); });
  return shell::ok_encoded(context);
}

}  // namespace qm::commands
