#include "commands/projection_commands.h"

#include <cstdint>
#include <vector>

#include "commands/body_frame.h"
#include "events/projection_commands.h"
#include "json/encode.h"
#include "db/data_dir.h"
#include "db/db.h"

namespace qm::commands {

using events::EventRow;
using events::RemoteSeqs;

shell::Reply stage_remote_events(shell::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  const RemoteSeqs seqs = call.args().optional<std::vector<std::int64_t>>("seqs");
  shell::App& app = call.app;
  const std::uint64_t staged = call.blocking([&app, &events, &seqs] {
    storage::Db& db = body_state<storage::Db>(app);
    return events::stage_remote_events_blocking(db, body_state<storage::DataDir>(app), events, seqs);
  });
  return shell::OkJson{json::encode_json_text(staged)};
}

shell::Reply apply_remote_events(shell::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  const RemoteSeqs seqs = call.args().optional<std::vector<std::int64_t>>("seqs");
  shell::App& app = call.app;
  const auto report = call.blocking([&app, &events, &seqs] {
    storage::Db& db = body_state<storage::Db>(app);
    return events::apply_remote_events_blocking(db, body_state<storage::DataDir>(app), events, seqs);
  });
  return shell::OkJson{json::encode_json_text(report)};
}

shell::Reply finalize_staged_events(shell::CommandCall& call) {
  shell::App& app = call.app;
  const auto report = call.blocking([&app] {
    storage::Db& db = body_state<storage::Db>(app);
    return events::finalize_staged_events_blocking(db, body_state<storage::DataDir>(app));
  });
  return shell::OkJson{json::encode_json_text(report)};
}

shell::Reply rebuild_projections(shell::CommandCall& call) {
  shell::App& app = call.app;
  const auto report = call.blocking([&app] { return events::rebuild_projections_blocking(body_state<storage::Db>(app)); });
  return shell::OkJson{json::encode_json_text(report)};
}

shell::Reply verify_projections(shell::CommandCall& call) {
  shell::App& app = call.app;
  // The store function takes the lock itself; the body only finds the state.
  const auto result = call.blocking([&app] { return events::verify_projections_blocking(body_state<storage::Db>(app)); });
  return shell::OkJson{json::encode_json_text(result)};
}

}  // namespace qm::commands
