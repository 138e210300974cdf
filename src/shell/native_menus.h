// NativeMenus: the context menus the page pops up in a window, as the hosts show them. The shell keeps the
// menus themselves (their items are resources of the page, shell/plugins/menu_items.h) and hands the host a
// snapshot of one menu at the moment it is shown: a tree of MenuNode. When the user activates an entry the
// host calls the activation with that entry's resource id, on the main thread; the shell then does what the
// item does (its action reaches its channel).
//
// Menu bars are standing menus: the shell hands the host a new snapshot whenever the menu changes.
//
// Threads: popup() and set_menu_bar() are called on the main thread; the host shows the menu without
// waiting for the user. A host without menus refuses popups with a framework error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window_geometry.h"

namespace qm::shell {

class ImageResource;

// One entry of a shown menu.
struct MenuNode {
  enum class Kind { Item, Check, Separator, Submenu };
  std::uint64_t rid = 0;  // the item's resource id, handed back on activation
  Kind kind = Kind::Item;
  std::string text;
  bool enabled = true;
  bool checked = false;                      // Check entries
  std::optional<std::string> accelerator;    // as the page wrote it, "CmdOrCtrl+Q"
  std::optional<std::string> icon_name;      // a freedesktop icon name
  std::shared_ptr<const ImageResource> icon;  // pixels, preferred over icon_name
  std::vector<MenuNode> children;            // Submenu entries
};

// Called on the main thread with the resource id of the activated entry.
using MenuActivation = std::function<void(std::uint64_t rid)>;
// For a menu bar: called with the window whose bar the entry was chosen in as well.
using MenuBarActivation = std::function<void(const std::string& window, std::uint64_t rid)>;

class NativeMenus {
 public:
  virtual ~NativeMenus() = default;
  // Shows `items` as a context menu of the window `window`, at `at` (physical pixels inside the window) or
  // at the pointer when none is given. Throws CommandError (map_framework_error) when the window does not
  // exist or the host has no menus.
  virtual void popup(std::string_view window, const std::vector<MenuNode>& items, std::optional<PhysicalPosition> at,
                     MenuActivation activate) = 0;
  // Shows `items` as the menu bar above the page of `window`, or, with an empty `window`, as the
  // application's menu bar, which every window without a bar of its own shows (windows made later too).
  // Replaces the bar shown before; none: no bar of that kind. A window that does not exist is ignored; a
  // host without menus shows no bar and keeps nothing (this default).
  virtual void set_menu_bar(std::string_view window, std::optional<std::vector<MenuNode>> items,
                            MenuBarActivation activate);
};

// The menus of a host that has none: "this host has no menus".
NativeMenus& no_native_menus();

}  // namespace qm::shell
