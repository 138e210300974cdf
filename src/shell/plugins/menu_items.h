// Menu items: the menus and menu entries the page makes (plugin "menu"), each a resource of the page named
// by [resource id, kind]. A menu ("Menu") and a submenu ("Submenu") hold a list of items, which may be
// shared with other menus; a plain item ("MenuItem"), a check item ("Check") and an icon item ("Icon") carry
// a text, an enabled flag and an accelerator, and tell their action to the channel the page gave them; a
// predefined item ("Predefined") is one of the desktop's standard entries (a separator, Copy, Quit, …).
//
// What the host shows is a snapshot (native_menus.h) taken when the menu is shown; activating one of its
// entries calls activate_menu_item with the entry's resource id.
//
// Threads: items are read and changed on the main thread only (the menu commands run inline, hosts report
// activations there).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/native_menus.h"
#include "shell/plugins/channel.h"
#include "shell/plugins/image_resource.h"
#include "shell/resource_table.h"

namespace qm::shell {

class App;

enum class MenuKind { MenuItem, Check, Icon, Predefined, Submenu, Menu };
std::string_view menu_kind_name(MenuKind kind);
std::optional<MenuKind> menu_kind_from_name(std::string_view name);

// The desktop's standard entries, as the page names them in {"item": …}.
enum class PredefinedItem {
  Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, Hide, HideOthers,
  ShowAll, CloseWindow, Quit, Services, About,
};

class MenuItemResource final : public Resource {
 public:
  MenuItemResource(MenuKind kind, std::string id) : kind(kind), id(std::move(id)) {}

  const MenuKind kind;
  const std::string id;
  ResourceId rid = 0;  // set once the item is in the table

  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::shared_ptr<const ImageResource> icon;
  std::optional<std::string> native_icon;  // one of the 56 native icon names
  std::optional<PredefinedItem> predefined;
  std::vector<std::shared_ptr<MenuItemResource>> items;  // Submenu and Menu
  std::optional<Channel> handler;                         // where the item's action goes

  bool has_items() const { return kind == MenuKind::Submenu || kind == MenuKind::Menu; }
};

// The freedesktop icon name standing for a native icon name, or nothing when there is none; the native
// names themselves are checked by is_native_icon_name.
bool is_native_icon_name(std::string_view name);
std::optional<std::string_view> freedesktop_icon_name(std::string_view native_name);

// The item of [rid, kind]; throws TextRejection "resource id {rid} is invalid" when the id names no item of
// that kind.
std::shared_ptr<MenuItemResource> menu_item(App& app, ResourceId rid, std::string_view kind);
std::shared_ptr<MenuItemResource> menu_item(App& app, ResourceId rid, MenuKind kind);

// What the host shows of the items of a menu or submenu.
std::vector<MenuNode> menu_snapshot(const MenuItemResource& menu);

// Whether `menu` is `item` or holds it in its items, at any depth.
bool menu_holds(const MenuItemResource& menu, const MenuItemResource& item);

// StandingMenus: the menus that stay on show — the menu bars and the tray icons' menus — unlike a popup,
// whose snapshot serves one showing. Each is kept under a key ("app", "window:<label>", "tray:<id>") with
// the function that hands the host a new snapshot of it; after a change to an item, refresh(item) shows
// again every standing menu that holds the item, so that what the desktop shows follows the page's
// changes. One per App, shared by the menu and tray commands. Main thread only.
class StandingMenus {
 public:
  using Show = std::function<void(const MenuItemResource& menu)>;
  // Shows `menu` under `key` now, and again after each change to it; replaces what the key showed.
  void show(std::string key, std::shared_ptr<MenuItemResource> menu, Show present);
  void forget(std::string_view key);
  // Shows again every standing menu that holds `changed` (or is it).
  void refresh(const MenuItemResource& changed);

 private:
  struct Entry {
    std::shared_ptr<MenuItemResource> menu;
    Show show;
  };
  std::map<std::string, Entry, std::less<>> menus_;
};

// What the user's choice of the entry `rid` does: a check item changes its state, an item with a channel
// sends its id there, and the window and edit entries among the predefined ones act on `window` (the
// window the menu was shown in; empty for the tray, where they do nothing): Minimize, Maximize,
// Fullscreen, Hide and Close Window on the window, Copy, Cut, Paste, Select All, Undo and Redo on its
// page. Quit asks for a coordinated exit. Hide Others, Show All and Services do nothing on this desktop.
// An id that names no item any more is ignored.
// A check item's new state is shown again in the standing menus that hold it, on a later turn of the main
// thread (the host may be inside the activation of the very menu that is rebuilt).
void activate_menu_item(App& app, const std::shared_ptr<StandingMenus>& standing, ResourceId rid,
                        const std::string& window);

}  // namespace qm::shell
