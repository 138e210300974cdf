/*
 * Translates the page's menu resources into what the host shows, and menu choices back into
 * actions. Trees of MenuItemResource are copied into MenuNode trees by menu_snapshot and node_of,
 * which call each other for nested menus. StandingMenus remembers the menus on show together with
 * the function that presents them, so that a changed item can have them presented again.
 * activate_menu_item takes a chosen entry's id and toggles a check, carries out a predefined
 * action or sends the item's id to its handler.
 */
#include "shell/plugins/menu_items.h"

#include <array>
#include <utility>

#include "core/log.h"
#include "json/writer.h"
#include "shell/app.h"

namespace qm::shell {
namespace {

// Searched in both directions, so a kind and its name may appear only once. The size is written
// out: with a row too few, the last pair would have an empty name, and an empty kind name would
// match it.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKindNames = {{
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
    {MenuKind::Predefined, "Predefined"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::Menu, "Menu"},
}};

// The native icon names and the freedesktop icon that stands for each where the freedesktop icon names
// list one; an empty name: none, the entry shows no icon.
constexpr std::array<std::pair<std::string_view, std::string_view>, 56> kNativeIcons = {{
    {"Add", "list-add"},
    {"Advanced", "preferences-other"},
    {"Bluetooth", "bluetooth"},
    {"Bookmarks", "user-bookmarks"},
    {"Caution", "dialog-warning"},
    {"ColorPanel", ""},
    {"ColumnView", ""},
    {"Computer", "computer"},
    {"EnterFullScreen", "view-fullscreen"},
    {"Everyone", "system-users"},
    {"ExitFullScreen", "view-restore"},
    {"FlowView", ""},
    {"Folder", "folder"},
    {"FolderBurnable", "media-optical"},
    {"FolderSmart", "folder-saved-search"},
    {"FollowLinkFreestanding", "go-jump"},
    {"FontPanel", "preferences-desktop-font"},
    {"GoLeft", "go-previous"},
    {"GoRight", "go-next"},
    {"Home", "go-home"},
    {"IChatTheater", ""},
    {"IconView", "view-grid"},
    {"Info", "dialog-information"},
    {"InvalidDataFreestanding", "dialog-error"},
    {"LeftFacingTriangle", "pan-start"},
    {"ListView", "view-list"},
    {"LockLocked", "changes-prevent"},
    {"LockUnlocked", "changes-allow"},
    {"MenuMixedState", ""},
    {"MenuOnState", "object-select"},
    {"MobileMe", ""},
    {"MultipleDocuments", "edit-copy"},
    {"Network", "network-workgroup"},
    {"Path", "folder"},
    {"PreferencesGeneral", "preferences-system"},
    {"QuickLook", "edit-find"},
    {"RefreshFreestanding", "view-refresh"},
    {"Refresh", "view-refresh"},
    {"Remove", "list-remove"},
    {"RevealFreestanding", "edit-find"},
    {"RightFacingTriangle", "pan-end"},
    {"Share", "emblem-shared"},
    {"Slideshow", "media-playback-start"},
    {"SmartBadge", ""},
    {"StatusAvailable", "user-available"},
    {"StatusNone", "user-offline"},
    {"StatusPartiallyAvailable", "user-away"},
    {"StatusUnavailable", "user-busy"},
    {"StopProgressFreestanding", "process-stop"},
    {"StopProgress", "process-stop"},
    {"TrashEmpty", "user-trash"},
    {"TrashFull", "user-trash-full"},
    {"User", "avatar-default"},
    {"UserAccounts", "system-users"},
    {"UserGroup", "system-users"},
    {"UserGuest", "avatar-default"},
}};

MenuNode node_of(const MenuItemResource& item) {
  MenuNode n;
  n.rid = item.rid;
  n.text = item.text;
  n.enabled = item.enabled;
  n.accelerator = item.accelerator;
  n.icon = item.icon;
  if (item.native_icon) {
    // A native icon without a freedesktop counterpart, such as "ColorPanel", leaves icon_name
    // unset.
    if (auto name = freedesktop_icon_name(*item.native_icon)) n.icon_name = std::string(*name);
  }
  switch (item.kind) {
    case MenuKind::Check:
      n.kind = MenuNode::Kind::Check;
      n.checked = item.checked;
      break;
    case MenuKind::Predefined:
      // Only the separator has a look of its own; Copy or Quit are shown as ordinary items, and
      // their meaning is looked up again by rid when they are chosen.
      n.kind = item.predefined == PredefinedItem::Separator ? MenuNode::Kind::Separator : MenuNode::Kind::Item;
      break;
    case MenuKind::Submenu:
    case MenuKind::Menu:
      n.kind = MenuNode::Kind::Submenu;
      n.children = menu_snapshot(item);
      break;
    default:
      n.kind = MenuNode::Kind::Item;
  }
  return n;
}

// Turns the table's TextRejection into null, so that choosing an entry whose id no longer resolves
// does nothing instead of throwing.
std::shared_ptr<MenuItemResource> find_item(App& app, ResourceId rid) {
  try {
    return app.resources().get<MenuItemResource>(rid);
  } catch (const TextRejection&) {
    return nullptr;
  }
}

// Does nothing without a window label. Quit does not arrive here, as activate_menu_item handles it
// first; a CommandError from the window controls is left to that caller, which logs it.
void act_on_window(App& app, const std::string& window, PredefinedItem item) {
  if (window.empty()) return;
  WindowControls& c = app.host().window_controls();
  switch (item) {
    case PredefinedItem::Minimize:
      c.act(window, WindowAction::Minimize);
      break;
    case PredefinedItem::Maximize:
      // Maximize and Fullscreen are toggles: the window's state is read at the moment of the
      // choice, so choosing the entry twice restores the window.
      if (c.is_maximized(window)) {
        c.act(window, WindowAction::Unmaximize);
      } else {
        c.maximize(window);
      }
      break;
    case PredefinedItem::Fullscreen:
      c.set_fullscreen(window, !c.is_fullscreen(window));
      break;
    case PredefinedItem::Hide:
      c.set_flag(window, WindowFlag::Visible, false);
      break;
    case PredefinedItem::CloseWindow:
      c.act(window, WindowAction::Close);
      break;
    case PredefinedItem::Copy: c.edit(window, EditCommand::Copy); break;
    case PredefinedItem::Cut: c.edit(window, EditCommand::Cut); break;
    case PredefinedItem::Paste: c.edit(window, EditCommand::Paste); break;
    case PredefinedItem::SelectAll: c.edit(window, EditCommand::SelectAll); break;
    case PredefinedItem::Undo: c.edit(window, EditCommand::Undo); break;
    case PredefinedItem::Redo: c.edit(window, EditCommand::Redo); break;
    default:
      // Hide Others, Show All and Services belong to another desktop's application menu and mean nothing
      // here; About and the separator do nothing when chosen.
      break;
  }
}

}  // namespace

std::string_view menu_kind_name(MenuKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return {};
}

// The match is exact, including case: "Check" is found, "check" gives nullopt.
std::optional<MenuKind> menu_kind_from_name(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

bool is_native_icon_name(std::string_view name) {
  for (const auto& [native, fd] : kNativeIcons) {
    if (native == name) return true;
  }
  return false;
}

// nullopt has two meanings, a known name without a counterpart and an unknown name;
// is_native_icon_name tells them apart. "ColorPanel" is native yet gives nullopt here, while "Add"
// gives "list-add".
std::optional<std::string_view> freedesktop_icon_name(std::string_view native_name) {
  for (const auto& [native, fd] : kNativeIcons) {
    if (native == native_name) return fd.empty() ? std::nullopt : std::optional<std::string_view>(fd);
  }
  return std::nullopt;
}

std::shared_ptr<MenuItemResource> menu_item(App& app, ResourceId rid, MenuKind kind) {
  auto item = app.resources().get<MenuItemResource>(rid);
  // A live id of another kind is refused with the invalid-resource text, so callers can rely on
  // the fields that belong to the kind they asked for.
  if (item->kind != kind) throw TextRejection(invalid_resource_text(rid));
  return item;
}

std::shared_ptr<MenuItemResource> menu_item(App& app, ResourceId rid, std::string_view kind) {
  const auto k = menu_kind_from_name(kind);
  if (!k) throw TextRejection(invalid_resource_text(rid));
  return menu_item(app, rid, *k);
}

// Gives the nodes of the menu's children in order, none for the menu itself: a menu of a submenu
// with one entry and a separator yields two nodes, the first with one child.
std::vector<MenuNode> menu_snapshot(const MenuItemResource& menu) {
  std::vector<MenuNode> out;
  out.reserve(menu.items.size());
  for (const auto& item : menu.items) out.push_back(node_of(*item));
  return out;
}

// Compares by address, not by id or text, and looks at any depth. An item counts as holding
// itself, so a change to the top menu is found as well as one to an entry two submenus down.
bool menu_holds(const MenuItemResource& menu, const MenuItemResource& item) {
  if (&menu == &item) return true;
  for (const auto& child : menu.items) {
    if (menu_holds(*child, item)) return true;
  }
  return false;
}

void StandingMenus::show(std::string key, std::shared_ptr<MenuItemResource> menu, Show present) {
  // Presented before it is stored: if this throws, the set keeps whatever stood under the key
  // before. The call also has to precede the moves below, which empty both arguments.
  present(*menu);
  menus_.insert_or_assign(std::move(key), Entry{std::move(menu), std::move(present)});
}

// Only drops the entry, so later refreshes pass it by; nothing here asks the host to take the menu
// down. An unknown key is ignored.
void StandingMenus::forget(std::string_view key) {
  if (auto it = menus_.find(key); it != menus_.end()) menus_.erase(it);
}

void StandingMenus::refresh(const MenuItemResource& changed) {
  // A copy: a show may change the set (a host call that ends in a command).
  std::vector<Entry> due;
  for (const auto& [key, entry] : menus_) {
    // The copied entry shares ownership of its menu, which therefore outlives the loop below even
    // if a show forgets its key.
    if (menu_holds(*entry.menu, changed)) due.push_back(entry);
  }
  for (const auto& entry : due) {
    // Caught for each menu separately, so one that fails does not keep the rest from being
    // refreshed.
    try {
      entry.show(*entry.menu);
    } catch (const CommandError& e) {
      log::warn("quire_mark_desktop_lib", "a changed menu could not be shown again: {}", e.message);
    }
  }
}

void activate_menu_item(App& app, const std::shared_ptr<StandingMenus>& standing, ResourceId rid,
                        const std::string& window) {
  auto item = find_item(app, rid);
  if (!item || !item->enabled) return;
  if (item->kind == MenuKind::Check) {
    // Flipped before the refresh is posted, so the new snapshot shows the new state. There is no
    // return in this branch: a check item goes on to its handler, and the page hears of the choice
    // too.
    item->checked = !item->checked;
    // Weak pointers, so the posted task keeps neither the set nor the item alive and does nothing
    // if either has gone by then.
    app.run_on_main_thread([weak = std::weak_ptr<StandingMenus>(standing),
                            changed = std::weak_ptr<MenuItemResource>(item)] {
      auto s = weak.lock();
      auto i = changed.lock();
      if (s && i) s->refresh(*i);
    });
  }
  // A predefined item ends in this branch whether its action worked or not; its handler, if it has
  // one, is not called.
  if (item->predefined) {
    if (*item->predefined == PredefinedItem::Quit) {
      app.request_exit(std::nullopt);
    } else {
      try {
        act_on_window(app, window, *item->predefined);
      } catch (const CommandError& e) {
        log::warn("quire_mark_desktop_lib", "menu entry failed: {}", e.message);
      }
    }
    return;
  }
  if (!item->handler) return;
  std::string id;
  // The id is sent as JSON text, so a quote or backslash in it has to be escaped first.
  json::append_escaped_string(id, item->id);
  try {
    item->handler->send(OkJson{std::move(id)});
  } catch (const CommandError& e) {
    log::warn("quire_mark_desktop_lib", "menu action could not reach the page: {}", e.message);
  }
}

}  // namespace qm::shell
