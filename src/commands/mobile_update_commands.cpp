#include "commands/mobile_update_commands.h"

#include "commands/command_call.h"
namespace qm::shell {

namespace {
// The command takes its state like every state parameter: a missing one rejects the call before the body.
void require_state(CommandCall& call) {
  if (call.app.try_state<AndroidUpdateState>() == nullptr) {
    throw TextRejection(state_not_managed_text("state", call.name()));
  }
}
}  // namespace

Reply android_update_check(CommandCall& call) {
  require_state(call);
  return ok_null();
}

Reply android_update_install(CommandCall& call) {
  require_state(call);
  return RejectText{std::string(kAndroidUpdatesUnavailable)};
}

}  // namespace qm::shell
