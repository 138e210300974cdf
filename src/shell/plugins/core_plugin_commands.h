// The commands of the two core plugins of the App's own tables:
//   "event":     listen {"event", "target" (default {"kind": "Any"}), "handler" (a callback id)} answers the
//                event id; unlisten {"event", "eventId"}; emit {"event", "payload"}; emit_to {"target",
//                "event", "payload"};
//   "resources": close {"rid"} releases a resource of the App's table.
// All run inline on the main thread. This file also adds every core plugin to an App (core_plugins.h).
#pragma once

#include <vector>

#include "shell/core_plugins.h"
#include "shell/plugin_command.h"

namespace qm::shell {

std::vector<PluginCommand> event_plugin_commands();
std::vector<PluginCommand> resources_plugin_commands();

}  // namespace qm::shell
