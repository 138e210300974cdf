// The host side of the page's clipboard API, plugin "clipboard-manager": write_image {"image"} puts the
// image (an image argument) on the host's clipboard (shell/clipboard.h) and answers null; a host that
// refuses answers its reason as the rejection text. Runs on the task runtime (decoding may take a while).
// The plugin's other commands are not offered to the page (the main window's authority holds only this one).
#pragma once

#include <string_view>
#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

inline constexpr std::string_view kClipboardPluginName = "clipboard-manager";

std::vector<PluginCommand> clipboard_plugin_commands();

}  // namespace qm::shell
