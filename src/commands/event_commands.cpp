#include "commands/event_commands.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/body_frame.h"
#include "events/event_commands.h"
#include "json/encode.h"
#include "db/db.h"

namespace qm::commands {

using events::EventRow;
using events::Hlc;

shell::Reply commit_events(shell::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  shell::App& app = call.app;
  auto report = call.blocking([&app, &events] { return events::commit_events_blocking(body_state<storage::Db>(app), events); });
  return shell::OkJson{json::encode_json_text(report)};
}

shell::Reply append_events(shell::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  shell::App& app = call.app;
  call.blocking([&app, &events] { events::append_events_blocking(body_state<storage::Db>(app), events); });
  return shell::ok_null();
}

shell::Reply read_events_since(shell::CommandCall& call) {
  const std::optional<Hlc> after = call.args().optional<Hlc>("after");
  shell::App& app = call.app;
  auto rows = call.blocking([&app, &after] { return events::read_events_since_blocking(body_state<storage::Db>(app), after); });
  return shell::OkJson{json::encode_json_text(rows)};
}

shell::Reply list_event_aggregate_ids(shell::CommandCall& call) {
  const auto types = call.args().required<std::vector<std::string>>("types");
  shell::App& app = call.app;
  auto ids = call.blocking(
      [&app, &types] { return events::list_event_aggregate_ids_blocking(body_state<storage::Db>(app), types); });
  return shell::OkJson{json::encode_json_text(ids)};
}

}  // namespace qm::commands
