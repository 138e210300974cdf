// The guard of the commands that only the main window may call (the secret store, which also holds the
// local API's credentials): any other calling window is refused before the command decodes or touches
// anything. Called by command handlers on the task runtime; reads only the call.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

inline constexpr std::string_view kMainWindowLabel = "main";

// "local-api/forbidden" "Main window required" unless the calling window's label is exactly "main".
void require_main_window(const commands::CommandCall& call);

}  // namespace qm::commands
