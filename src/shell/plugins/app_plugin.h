// The host side of the page's application namespace, plugin "app":
//   name, version, identifier         the application's product name, version and identifier;
//   bundle_type                       "deb", the package this build is installed from;
//   <shell>_version                   the version of the shell layer (context/shell_names.h names it);
//   app_show, app_hide                show or hide every window;
//   set_app_theme {"theme"}           "light", "dark", or null to follow the system, for every window;
//   default_window_icon               the resource id of the default window icon (an image), or null;
//   supports_multiple_windows         true;
//   fetch_data_store_identifiers      [] and remove_data_store {"uuid"}, set_dock_visibility {"visible"}:
//                                     there are no separate data stores and no dock here, nothing changes;
//   register_listener {"event", "handler"}, remove_listener {"event", "channelId"}: the plugin listeners
//                                     of the page; this platform sends none of their events ("back-button").
// All run inline on the main thread.
#pragma once

#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

std::vector<PluginCommand> app_plugin_commands();

}  // namespace qm::shell
