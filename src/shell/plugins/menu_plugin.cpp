#include "shell/plugins/menu_plugin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/command_args.h"
#include "json/encode.h"
#include "shell/app.h"
#include "shell/desktop_ui.h"
#include "shell/ok_encoded.h"
#include "shell/plugins/image_argument.h"
#include "shell/plugins/menu_items.h"
#include "shell/window_values.h"

namespace qm::shell {
namespace {

constexpr std::array<std::pair<PredefinedItem, std::string_view>, 17> kPredefined = {{
    {PredefinedItem::Separator, "Separator"},   {PredefinedItem::Copy, "Copy"},
    {PredefinedItem::Cut, "Cut"},               {PredefinedItem::Paste, "Paste"},
    {PredefinedItem::SelectAll, "SelectAll"},   {PredefinedItem::Undo, "Undo"},
    {PredefinedItem::Redo, "Redo"},             {PredefinedItem::Minimize, "Minimize"},
    {PredefinedItem::Maximize, "Maximize"},     {PredefinedItem::Fullscreen, "Fullscreen"},
    {PredefinedItem::Hide, "Hide"},             {PredefinedItem::HideOthers, "HideOthers"},
    {PredefinedItem::ShowAll, "ShowAll"},       {PredefinedItem::CloseWindow, "CloseWindow"},
    {PredefinedItem::Quit, "Quit"},             {PredefinedItem::Services, "Services"},
    {PredefinedItem::About, "About"},
}};

// The text a predefined entry shows when the page gives none.
std::string predefined_text(PredefinedItem item, const std::string& product) {
  switch (item) {
    case PredefinedItem::Separator: return "";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::Fullscreen: return "Toggle Full Screen";
    case PredefinedItem::HideOthers: return "Hide Others";
    case PredefinedItem::ShowAll: return "Show All";
    case PredefinedItem::CloseWindow: return "Close Window";
    case PredefinedItem::About: return product.empty() ? "About" : "About " + product;
    default:
      for (const auto& [k, name] : kPredefined) {
        if (k == item) return std::string(name);
      }
      return "";
  }
}

// The item ids that the page leaves to the shell: a counter, as text.
std::string next_item_id() {
  static std::atomic<std::uint64_t> next{1};
  return std::to_string(next.fetch_add(1));
}

struct ItemContext {
  App& app;
  const InvokeRequest& request;
};

std::shared_ptr<MenuItemResource> item_from_entry(const ItemContext& ctx, const nlohmann::json& entry);

// Registers the item in the table (its rid is known from then on).
std::shared_ptr<MenuItemResource> registered(App& app, std::shared_ptr<MenuItemResource> item) {
  item->rid = app.resources().add(item);
  return item;
}

std::optional<Channel> channel_value(const ItemContext& ctx, const nlohmann::json& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  const auto id = value.is_string() ? parse_channel_id(value.get<std::string>()) : std::nullopt;
  if (!id) throw json::InvalidArgs(key, ctx.request.cmd, "expected a channel");
  return Channel(ctx.app.handle(), ctx.request.webview, *id);
}

std::optional<std::string> text_member(const ItemContext& ctx, const nlohmann::json& options, std::string_view key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw json::InvalidArgs(key, ctx.request.cmd, "expected a text");
  return it->get<std::string>();
}

std::optional<bool> bool_member(const ItemContext& ctx, const nlohmann::json& options, std::string_view key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw json::InvalidArgs(key, ctx.request.cmd, "expected a boolean");
  return it->get<bool>();
}

PredefinedItem predefined_of(const ItemContext& ctx, const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1) {
    name = value.begin().key();
  }
  for (const auto& [k, n] : kPredefined) {
    if (n == name) return k;
  }
  throw json::InvalidArgs("item", ctx.request.cmd, fmt::format("unknown predefined menu item `{}`", value.dump()));
}

// Makes an item of `kind` from its options (null: all defaults) and registers it, with the items it lists.
std::shared_ptr<MenuItemResource> make_item(const ItemContext& ctx, MenuKind kind, const nlohmann::json& options,
                                            std::optional<Channel> handler) {
  if (!options.is_null() && !options.is_object()) throw json::InvalidArgs("options", ctx.request.cmd, "expected an object");
  const nlohmann::json& o = options.is_null() ? nlohmann::json::object() : options;
  std::string id;
  if (auto it = o.find("id"); it != o.end() && !it->is_null()) {
    id = it->is_string() ? it->get<std::string>() : it->dump();
  } else {
    id = next_item_id();
  }
  auto item = std::make_shared<MenuItemResource>(kind, std::move(id));
  if (kind == MenuKind::Predefined) {
    auto it = o.find("item");
    if (it == o.end()) throw json::InvalidArgs("item", ctx.request.cmd, "a predefined item names its entry");
    item->predefined = predefined_of(ctx, *it);
    item->text = predefined_text(*item->predefined, ctx.app.config().product_name);
    if (*item->predefined == PredefinedItem::About && it->is_object()) {
      const auto& about = *it->begin();
      if (about.is_object() && about.contains("icon")) item->icon = image_value(ctx.app, about["icon"], "icon", ctx.request.cmd);
    }
  }
  if (auto text = text_member(ctx, o, "text")) item->text = *text;
  if (auto enabled = bool_member(ctx, o, "enabled")) item->enabled = *enabled;
  if (auto checked = bool_member(ctx, o, "checked")) item->checked = *checked;
  item->accelerator = text_member(ctx, o, "accelerator");
  if (auto it = o.find("icon"); it != o.end()) item->icon = image_value(ctx.app, *it, "icon", ctx.request.cmd);
  if (auto native = text_member(ctx, o, "nativeIcon")) {
    if (!is_native_icon_name(*native)) {
      throw json::InvalidArgs("nativeIcon", ctx.request.cmd, fmt::format("unknown native icon `{}`", *native));
    }
    item->native_icon = *native;
  }
  if (kind != MenuKind::Predefined && kind != MenuKind::Menu && kind != MenuKind::Submenu) item->handler = std::move(handler);
  if (item->has_items()) {
    if (auto it = o.find("items"); it != o.end() && !it->is_null()) {
      if (!it->is_array()) throw json::InvalidArgs("items", ctx.request.cmd, "expected a list of items");
      for (const auto& entry : *it) item->items.push_back(item_from_entry(ctx, entry));
    }
  }
  return registered(ctx.app, std::move(item));
}

// The kind an item description stands for: its own "kind" if it names one, else what its members say.
MenuKind kind_of_description(const nlohmann::json& d) {
  if (auto it = d.find("kind"); it != d.end() && it->is_string()) {
    if (auto k = menu_kind_from_name(it->get<std::string>())) return *k;
  }
  if (d.contains("items")) return MenuKind::Submenu;
  if (d.contains("item")) return MenuKind::Predefined;
  if (d.contains("checked")) return MenuKind::Check;
  if (d.contains("icon") || d.contains("nativeIcon")) return MenuKind::Icon;
  return MenuKind::MenuItem;
}

// An entry of "items": [rid, kind] of a created item, or an item description.
std::shared_ptr<MenuItemResource> item_from_entry(const ItemContext& ctx, const nlohmann::json& entry) {
  if (entry.is_array() && entry.size() == 2 && is_whole_number(entry[0]) && entry[1].is_string()) {
    return menu_item(ctx.app, entry[0].get<ResourceId>(), entry[1].get<std::string>());
  }
  if (!entry.is_object()) throw json::InvalidArgs("items", ctx.request.cmd, "expected [rid, kind] or an item description");
  const nlohmann::json handler = entry.value("handler", nlohmann::json());
  return make_item(ctx, kind_of_description(entry), entry, channel_value(ctx, handler, "handler"));
}

// An item as the page holds it: [rid, id, kind].
std::tuple<ResourceId, std::string_view, std::string_view> triple_of(const MenuItemResource& item) {
  return {item.rid, item.id, menu_kind_name(item.kind)};
}

std::string triple(const MenuItemResource& item) { return json::encode_json_text(triple_of(item)); }

std::string pair_of(ResourceId rid, std::string_view id) { return json::encode_json_text(std::pair{rid, id}); }

// The item of the call's "rid" and "kind".
std::shared_ptr<MenuItemResource> item_arg(App& app, const InvokeRequest& request) {
  const json::CommandArgs args(request.cmd, request.body);
  const auto rid = args.required<ResourceId>("rid");
  return menu_item(app, rid, args.required<std::string>("kind"));
}

// The menu or submenu of the call's "rid" and "kind".
std::shared_ptr<MenuItemResource> list_arg(App& app, const InvokeRequest& request) {
  auto item = item_arg(app, request);
  if (!item->has_items()) throw TextRejection(invalid_resource_text(item->rid));
  return item;
}

std::shared_ptr<MenuItemResource> check_arg(App& app, const InvokeRequest& request) {
  return menu_item(app, json::CommandArgs(request.cmd, request.body).required<ResourceId>("rid"), MenuKind::Check);
}

std::vector<std::shared_ptr<MenuItemResource>> entries_arg(App& app, const InvokeRequest& request) {
  const auto items = json::CommandArgs(request.cmd, request.body).required<nlohmann::json>("items");
  const ItemContext ctx{app, request};
  std::vector<std::shared_ptr<MenuItemResource>> out;
  if (!items.is_array()) throw json::InvalidArgs("items", request.cmd, "expected a list of items");
  for (const auto& entry : items) out.push_back(item_from_entry(ctx, entry));
  return out;
}

const MenuItemResource* find_by_id(const MenuItemResource& menu, std::string_view id) {
  for (const auto& item : menu.items) {
    if (item->id == id) return item.get();
    if (item->has_items()) {
      if (const auto* found = find_by_id(*item, id)) return found;
    }
  }
  return nullptr;
}

std::shared_ptr<MenuItemResource> make_default_menu(App& app, const InvokeRequest& request) {
  const ItemContext ctx{app, request};
  const auto predefined = [&](std::string_view name) {
    return make_item(ctx, MenuKind::Predefined, nlohmann::json{{"item", name}}, std::nullopt);
  };
  const auto submenu = [&](std::string_view text, std::vector<std::string_view> names) {
    auto menu = make_item(ctx, MenuKind::Submenu, nlohmann::json{{"text", text}}, std::nullopt);
    for (auto n : names) menu->items.push_back(predefined(n));
    return menu;
  };
  auto menu = make_item(ctx, MenuKind::Menu, nullptr, std::nullopt);
  menu->items.push_back(submenu("File", {"CloseWindow", "Separator", "Quit"}));
  menu->items.push_back(submenu("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator", "SelectAll"}));
  menu->items.push_back(submenu("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}));
  menu->items.push_back(submenu("Help", {"About"}));
  return menu;
}

// The menus set as the application's and as each window's, [rid, id].
struct MenuBars {
  std::mutex mu;
  std::optional<std::pair<ResourceId, std::string>> app;
  std::map<std::string, std::pair<ResourceId, std::string>, std::less<>> windows;
};

OkJson ok_previous(const std::optional<std::pair<ResourceId, std::string>>& previous) {
  return previous ? OkJson{pair_of(previous->first, previous->second)} : ok_null();
}

// Refuses to put a menu into itself (directly or through its submenus): its snapshot would never end.
void check_not_inside(const MenuItemResource& menu, const std::vector<std::shared_ptr<MenuItemResource>>& items) {
  for (const auto& item : items) {
    if (menu_holds(*item, menu)) throw TextRejection("a menu cannot hold itself");
  }
}

// What a menu bar shows: the menu's snapshot as the bar of `window` ("" the application's), its entries
// acting on the window they are chosen in.
StandingMenus::Show bar_show(App& app, const std::shared_ptr<StandingMenus>& standing, std::string window) {
  return [weak_app = std::weak_ptr<App>(app.handle()), weak = std::weak_ptr<StandingMenus>(standing),
          window = std::move(window)](const MenuItemResource& menu) {
    auto a = weak_app.lock();
    if (!a) return;
    const auto activate = [weak_app, weak](const std::string& w, std::uint64_t rid) {
      auto app = weak_app.lock();
      auto s = weak.lock();
      if (app && s) activate_menu_item(*app, s, rid, w);
    };
    native_menus_of(a->host()).set_menu_bar(window, menu_snapshot(menu), activate);
  };
}

}  // namespace

std::vector<PluginCommand> menu_plugin_commands(std::shared_ptr<StandingMenus> standing) {
  std::vector<PluginCommand> out;
  auto bars = std::make_shared<MenuBars>();
  out.push_back(inline_plugin_command("new", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto kind_name = args.required<std::string>("kind");
    const auto kind = menu_kind_from_name(kind_name);
    if (!kind) throw json::InvalidArgs("kind", request.cmd, fmt::format("unknown menu item kind `{}`", kind_name));
    const ItemContext ctx{app, request};
    const auto options = args.optional<nlohmann::json>("options").value_or(nullptr);
    auto handler = channel_value(ctx, args.optional<nlohmann::json>("handler").value_or(nullptr), "handler");
    auto item = make_item(ctx, *kind, options, std::move(handler));
    return OkJson{pair_of(item->rid, item->id)};
  }));
  out.push_back(inline_plugin_command("create_default", [](App& app, const InvokeRequest& request) -> Reply {
    auto menu = make_default_menu(app, request);
    return OkJson{pair_of(menu->rid, menu->id)};
  }));
  out.push_back(inline_plugin_command("text", [](App& app, const InvokeRequest& request) -> Reply {
    auto item = item_arg(app, request);
    if (item->kind == MenuKind::Menu) throw TextRejection("a menu has no text");
    return ok_text(item->text);
  }));
  out.push_back(inline_plugin_command("set_text", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto item = item_arg(app, request);
    if (item->kind == MenuKind::Menu) throw TextRejection("a menu has no text");
    item->text = json::CommandArgs(request.cmd, request.body).required<std::string>("text");
    standing->refresh(*item);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("is_enabled", [](App& app, const InvokeRequest& request) -> Reply {
    return ok_bool(item_arg(app, request)->enabled);
  }));
  out.push_back(inline_plugin_command("set_enabled", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto item = item_arg(app, request);
    item->enabled = json::CommandArgs(request.cmd, request.body).required<bool>("enabled");
    standing->refresh(*item);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_accelerator", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto item = item_arg(app, request);
    item->accelerator = json::CommandArgs(request.cmd, request.body).optional<std::string>("accelerator");
    standing->refresh(*item);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_icon", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto item = item_arg(app, request);
    if (item->kind != MenuKind::Icon && item->kind != MenuKind::Submenu) throw TextRejection(invalid_resource_text(item->rid));
    item->icon = image_argument(app, request, "icon");
    item->native_icon.reset();
    standing->refresh(*item);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("is_checked", [](App& app, const InvokeRequest& request) -> Reply {
    return ok_bool(check_arg(app, request)->checked);
  }));
  out.push_back(inline_plugin_command("set_checked", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto item = check_arg(app, request);
    item->checked = json::CommandArgs(request.cmd, request.body).required<bool>("checked");
    standing->refresh(*item);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("append", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto menu = list_arg(app, request);
    auto items = entries_arg(app, request);
    check_not_inside(*menu, items);
    menu->items.insert(menu->items.end(), items.begin(), items.end());
    standing->refresh(*menu);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("prepend", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto menu = list_arg(app, request);
    auto items = entries_arg(app, request);
    check_not_inside(*menu, items);
    menu->items.insert(menu->items.begin(), items.begin(), items.end());
    standing->refresh(*menu);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("insert", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto menu = list_arg(app, request);
    const auto position = json::CommandArgs(request.cmd, request.body).required<std::uint64_t>("position");
    if (position > menu->items.size()) {
      throw TextRejection(fmt::format("position {} is past the end of the menu's {} items", position, menu->items.size()));
    }
    auto items = entries_arg(app, request);
    check_not_inside(*menu, items);
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
    standing->refresh(*menu);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("remove", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto menu = list_arg(app, request);
    const auto entry = json::CommandArgs(request.cmd, request.body).required<std::pair<ResourceId, std::string>>("item");
    auto item = menu_item(app, entry.first, entry.second);
    auto it = std::find(menu->items.begin(), menu->items.end(), item);
    if (it == menu->items.end()) throw TextRejection("the item is not in this menu");
    menu->items.erase(it);
    standing->refresh(*menu);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("remove_at", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto menu = list_arg(app, request);
    const auto position = json::CommandArgs(request.cmd, request.body).required<std::uint64_t>("position");
    if (position >= menu->items.size()) return ok_null();
    auto item = menu->items[position];
    menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(position));
    standing->refresh(*menu);
    return OkJson{triple(*item)};
  }));
  out.push_back(inline_plugin_command("get", [](App& app, const InvokeRequest& request) -> Reply {
    auto menu = list_arg(app, request);
    const auto id = json::CommandArgs(request.cmd, request.body).required<std::string>("id");
    const auto* item = find_by_id(*menu, id);
    return item ? OkJson{triple(*item)} : ok_null();
  }));
  out.push_back(inline_plugin_command("items", [](App& app, const InvokeRequest& request) -> Reply {
    auto menu = list_arg(app, request);
    std::vector<std::tuple<ResourceId, std::string_view, std::string_view>> items;
    items.reserve(menu->items.size());
    for (const auto& item : menu->items) items.push_back(triple_of(*item));
    return ok_encoded(items);
  }));
  out.push_back(inline_plugin_command("popup", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto menu = list_arg(app, request);
    const json::CommandArgs args(request.cmd, request.body);
    const std::string window = args.optional<std::string>("window").value_or(request.window);
    const auto at_value = args.optional<nlohmann::json>("at");
    std::optional<PhysicalPosition> at;
    if (at_value) {
      try {
        at = physical_position_of(*at_value, app.host().window_controls().scale_factor(window));
      } catch (const std::invalid_argument& e) {
        throw json::InvalidArgs("at", request.cmd, e.what());
      }
    }
    const auto activate = [weak = std::weak_ptr<App>(app.handle()),
                           weak_standing = std::weak_ptr<StandingMenus>(standing), window](std::uint64_t rid) {
      auto a = weak.lock();
      auto s = weak_standing.lock();
      if (a && s) activate_menu_item(*a, s, rid, window);
    };
    native_menus_of(app.host()).popup(window, menu_snapshot(*menu), at, activate);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_as_app_menu", [bars, standing](App& app, const InvokeRequest& request) -> Reply {
    auto menu = menu_item(app, json::CommandArgs(request.cmd, request.body).required<ResourceId>("rid"), MenuKind::Menu);
    std::optional<std::pair<ResourceId, std::string>> previous;
    {
      std::lock_guard lock(bars->mu);
      previous = std::exchange(bars->app, std::pair{menu->rid, menu->id});
    }
    standing->show("app", menu, bar_show(app, standing, std::string()));
    return ok_previous(previous);
  }));
  out.push_back(inline_plugin_command("set_as_window_menu", [bars, standing](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    auto menu = menu_item(app, args.required<ResourceId>("rid"), MenuKind::Menu);
    const std::string window = args.optional<std::string>("window").value_or(request.window);
    if (!app.has_window(window)) throw map_framework_error(fmt::format("window not found: {}", window));
    std::optional<std::pair<ResourceId, std::string>> previous;
    {
      std::lock_guard lock(bars->mu);
      if (auto it = bars->windows.find(window); it != bars->windows.end()) previous = it->second;
      bars->windows.insert_or_assign(window, std::pair{menu->rid, menu->id});
    }
    standing->show("window:" + window, menu, bar_show(app, standing, window));
    return ok_previous(previous);
  }));
  for (const char* name : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
    out.push_back(inline_plugin_command(name, [](App& app, const InvokeRequest& request) -> Reply {
      menu_item(app, json::CommandArgs(request.cmd, request.body).required<ResourceId>("rid"), MenuKind::Submenu);
      return ok_null();
    }));
  }
  return out;
}

}  // namespace qm::shell
