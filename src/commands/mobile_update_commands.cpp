#include "commands/mobile_update_commands.h"

#include "commands/command_call.h"
namespace qm::commands {

namespace {
// The command takes its state like every state parameter: a missing one rejects the call before the body.
void require_state(CommandCall& call) {
  if (call.app.try_state<AndroidUpdateState>() == nullptr) {
    throw shell::TextRejection(shell::state_not_managed_text("state", call.name()));
  }
}
}  // namespace

shell::Reply android_update_check(CommandCall& call) {
  require_state(call);
  return shell::ok_null();
}

shell::Reply android_update_install(CommandCall& call) {
  require_state(call);
  return shell::RejectText{std::string(kAndroidUpdatesUnavailable)};
}

}  // namespace qm::commands