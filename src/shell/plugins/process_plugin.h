// The host side of the page's process namespace, plugin "process":
//   restart      asks for an exit, coordinated with the page like any other (exit_coordination.h), and
//                starts the program again with its arguments once the application has exited;
//   exit {"code"}  asks for an exit with that code (0 when absent), which goes ahead at once.
// Both answer null at once and run inline on the main thread.
#pragma once

#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

std::vector<PluginCommand> process_plugin_commands();

}  // namespace qm::shell
