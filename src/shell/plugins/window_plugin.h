// The host side of the page's window and webview objects, over the host's window controls
// (window_controls.h):
//   "window":  the queries {"label"} (positions and sizes physical, scale factor, the state flags, title,
//              theme, and activity_name / scene_identifier, which have no meaning here and answer null),
//              get_all_windows, the monitor queries and cursor_position of the calling window, the
//              actions {"label"} (center, maximize, unmaximize, toggle_maximize, internal_toggle_maximize,
//              minimize, unminimize, show, hide, close, destroy, set_focus, start_dragging) and the setters
//              {"label", "value"} (sizes and positions wrapped as {"Logical": …} or {"Physical": …}).
//              Setters of things a Linux desktop does not have (effects, shadow, title bar style, progress
//              bar, badges, overlay icon) succeed without effect;
//   "webview": get_all_webviews, webview_position and webview_size {"label"} (a webview fills its window)
//              and internal_toggle_devtools for the calling webview.
// Every command runs inline on the main thread; the controls answer from there without waiting for the
// window manager. The built-in events of the windows are sent by App::window_event.
#pragma once

#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

std::vector<PluginCommand> window_plugin_commands();
std::vector<PluginCommand> webview_plugin_commands();

}  // namespace qm::shell
