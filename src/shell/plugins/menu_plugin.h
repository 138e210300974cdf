// The host side of the page's menu namespace, core plugin "menu" (the items themselves: menu_items.h).
//   new {"kind", "options", "handler"}      makes an item of that kind from its options ("id", "text",
//                                           "enabled", "checked", "accelerator", "icon", "nativeIcon",
//                                           "item", "items"); answers [rid, id];
//   create_default                          the default menu (File, Edit, Window, Help); [rid, id];
//   text, set_text, is_enabled, set_enabled, set_accelerator, set_icon {"rid", "kind", …};
//   is_checked, set_checked {"rid", …}      check items only;
//   append, prepend, insert, remove, remove_at, get, items {"rid", "kind", …}   the list of a menu or
//                                           submenu; items, remove_at and get answer [rid, id, kind];
//   popup {"rid", "kind", "window", "at"}   shows the menu in the window (the calling one when null) at
//                                           the wrapped position (the pointer when null);
//   set_as_app_menu, set_as_window_menu     show the menu as the application's menu bar (in every window
//                                           without one of its own) or as the window's, and answer the
//                                           one set before ([rid, id] or null);
//   set_as_windows_menu_for_nsapp, set_as_help_menu_for_nsapp   another desktop's menus: nothing changes.
// Entries of "items" are created items as [rid, kind] or item descriptions (with a channel of their own
// under "handler"), which become items of their own. A closed resource id, or one of another kind, answers
// "resource id {rid} is invalid"; a menu put into itself answers "a menu cannot hold itself". Menu bars and
// tray menus are standing menus (menu_items.h): a change to their items shows them again. All run inline
// on the main thread.
#pragma once

#include <memory>
#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

class StandingMenus;

// `standing` is shared with the tray commands.
std::vector<PluginCommand> menu_plugin_commands(std::shared_ptr<StandingMenus> standing);

}  // namespace qm::shell
