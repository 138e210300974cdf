// The host side of the page's dialog API, plugin "dialog", over the host's Dialogs (shell/dialogs.h):
//   open {"options"}    a file chooser ("title", "filters": [{"name", "extensions"}], "defaultPath",
//                       "multiple", "directory", "canCreateDirectories"); answers null when cancelled, the
//                       chosen path, or the list of chosen paths when "multiple" is true;
//   save {"options"}    a save chooser ("title", "filters", "defaultPath", "canCreateDirectories"); null or
//                       the path;
//   message {"message", "title", "kind", "buttons"}   a message box of kind "info", "warning" or "error"
//                       with the buttons "buttons" names: absent ("Ok"), "Ok", "OkCancel", "YesNo",
//                       "YesNoCancel", {"OkCustom": ok}, {"OkCancelCustom": [ok, cancel]} or
//                       {"YesNoCancelCustom": [yes, no, cancel]}; answers the pressed button's label ("Ok",
//                       "Cancel", "Yes", "No" or the custom label), or null when the box was closed.
// A chosen path that is not UTF-8 rejects open and save with the text "Chosen path is not valid Unicode".
// The commands start the dialog on the main thread and answer when it is done.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/plugin_command.h"

namespace qm::shell {

inline constexpr std::string_view kDialogPluginName = "dialog";

std::vector<PluginCommand> dialog_plugin_commands();

// The labels of a "buttons" value, the affirmative one first; throws std::invalid_argument for a value of
// no known form.
std::vector<std::string> message_buttons(const nlohmann::json& buttons);

}  // namespace qm::shell
