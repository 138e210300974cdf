/*
 * Refuses a call unless its window label equals kMainWindowLabel exactly, case included.
 */
#include "commands/main_window.h"

namespace qm::commands {

void require_main_window(const commands::CommandCall& call) {
  if (call.request.window != kMainWindowLabel) throw CommandError::local_api_forbidden("Main window required");
}

}  // namespace qm::commands
