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

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/native_menus.h"
#include "shell/plugins/channel.h"
#include "shell/plugins/image_resource.h"
#include "shell/plugins/resource_table.h"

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

// What the user's choice of the entry `rid` does: a check item changes its state, an item with a channel
// sends its id there, and the window entries among the predefined ones act on `window` (the window the
// menu was shown in; empty for the tray). An id that names no item any more is ignored.
void activate_menu_item(App& app, ResourceId rid, const std::string& window);

}  // namespace qm::shell
