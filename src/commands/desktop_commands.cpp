#include "commands/desktop_commands.h"

#include "commands/body_frame.h"
#include "desktop/desktop_shell.h"
#include "desktop/desktop_startup.h"
#include "desktop/external_open_queue.h"
#include "storage/db.h"

namespace qm::commands {
namespace {

desktop::ExternalOpenQueue* queue_of(shell::CommandCall& call) {
  return call.app.try_state<desktop::ExternalOpenQueue>();
}

}  // namespace

shell::Reply external_open_take(shell::CommandCall& call) {
  auto* queue = queue_of(call);
  if (!queue) return shell::RejectText{shell::state_not_managed_text("state", call.spec.name)};
  return shell::OkJson{desktop::encode_external_open_take(desktop::take_external_open_files(*queue))};
}

shell::Reply external_open_is_current(shell::CommandCall& call) {
  const auto epoch = call.args().required<std::string>("epoch");
  auto* queue = queue_of(call);
  if (!queue) return shell::RejectText{shell::state_not_managed_text("state", call.spec.name)};
  return shell::OkJson{desktop::is_current_external_open(*queue, epoch) ? "true" : "false"};
}

shell::Reply desktop_startup_enabled(shell::CommandCall& call) {
  shell::App& app = call.app;
  const bool enabled = call.blocking([&app] {
    auto& manager = body_state<desktop::StartAtLogin>(app);
    // Held so that no settings write can be putting the registration back while we read it.
    return body_state<storage::Db>(app).with(
        [&](sql::Connection&) { return desktop::desktop_startup_enabled(*manager.manager); });
  });
  return shell::OkJson{enabled ? "true" : "false"};
}

}  // namespace qm::commands
