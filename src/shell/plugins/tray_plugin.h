// The host side of the page's tray namespace, core plugin "tray": each tray icon is a resource of the page
// (closing it removes the icon) and is shown by the host's TrayIcons under its id.
//   new {"options", "handler"}           options "id", "icon" (an image argument), "menu" ([rid, kind]),
//                                        "tooltip", "title", "tempDirPath", "iconAsTemplate",
//                                        "menuOnLeftClick"/"showMenuOnLeftClick"; answers [rid, id]; an id
//                                        already in use is refused;
//   get_by_id {"id"}                     the icon's resource id, or null;
//   remove_by_id {"id"}                  closes the icon of that id, if there is one;
//   set_icon, set_menu, set_tooltip, set_title, set_visible, set_temp_dir_path {"rid", …}; the menu is
//                                        shown again whenever its items change (text, enabled, checked,
//                                        items added or removed);
//   set_icon_as_template, set_icon_with_as_template, set_show_menu_on_left_click   remembered; the status
//                                        area of this desktop has no template icons and opens the menu on
//                                        any click.
// The tray's events reach "handler"; the status-notifier protocol reports only menu choices, which go to the
// menu's items. All run inline on the main thread.
#pragma once

#include <memory>
#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

class StandingMenus;

// `standing` is shared with the menu commands: an icon's menu is shown again when its items change.
std::vector<PluginCommand> tray_plugin_commands(std::shared_ptr<StandingMenus> standing);

}  // namespace qm::shell
