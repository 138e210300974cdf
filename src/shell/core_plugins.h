// The core plugins every App carries ("event", "resources", "app", "window", "webview", "path", "image",
// "menu", "tray"). The App's constructor adds their commands to its table; their bodies live in
// src/shell/plugins/, which builds on the App, so only this declaration sits on the shell's side.
#pragma once

#include "shell/plugin_command.h"

namespace qm::shell {

// Adds the commands of every core plugin to `table`, in a fixed order.
void add_core_plugins(PluginCommands& table);

}  // namespace qm::shell
