/*
 * Keeps tray icons as resources of the app and forwards the page's commands to the host's
 * TrayIcons. "new" makes the host icon, registers a TrayIconResource for it and records the
 * resource id under the icon's id in the shared TrayIds. Later commands find the resource by its
 * rid, or by the icon's id through that map, and address the host by the icon's id. Removal goes
 * through closing the resource, whose close() takes back the map entry, the standing menu and the
 * host icon together.
 */
#include "shell/plugins/tray_plugin.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "json/command_args.h"
#include "shell/app.h"
#include "shell/desktop_ui.h"
#include "shell/ok_encoded.h"
#include "shell/plugins/image_argument.h"
#include "shell/plugins/menu_items.h"

namespace qm::shell {
namespace {

// The resource id of each live tray icon, by the icon's id.
struct TrayIds {
  // Guards rids and is held only around access to the map. TrayIconResource::close() takes it too,
  // so code that holds it must not close a tray resource.
  std::mutex mu;
  // The transparent comparison lets rid_of search with a string_view without building a string.
  std::map<std::string, ResourceId, std::less<>> rids;
};

// Ties one host icon to one resource id. The pointers to the app, the map and the standing menus
// are weak, so a resource that outlives them neither keeps them alive nor fails when it is closed.
class TrayIconResource final : public Resource {
 public:
  TrayIconResource(std::weak_ptr<App> app, std::weak_ptr<TrayIds> ids, std::weak_ptr<StandingMenus> standing,
                   std::string id, Channel handler)
      : id(std::move(id)),
        handler(std::move(handler)),
        app_(std::move(app)),
        ids_(std::move(ids)),
        standing_(std::move(standing)) {}

  // Each step is skipped if its owner is already gone. The standing menu is forgotten before the
  // icon is removed, so that no later change of an item sets a menu on an icon that no longer
  // exists.
  void close() override {
    if (auto ids = ids_.lock()) {
      std::lock_guard lock(ids->mu);
      ids->rids.erase(id);
    }
    if (auto standing = standing_.lock()) standing->forget(standing_key(id));
    if (auto app = app_.lock()) tray_icons_of(app->host()).remove(id);
  }

  // The prefix keeps the keys of tray icons apart from other keys in the shared StandingMenus: the
  // icon "main" is kept under "tray:main".
  static std::string standing_key(std::string_view id) { return "tray:" + std::string(id); }

  const std::string id;
  const Channel handler;
  bool icon_as_template = false;
  bool menu_on_left_click = true;

 private:
  std::weak_ptr<App> app_;
  std::weak_ptr<TrayIds> ids_;
  std::weak_ptr<StandingMenus> standing_;
};

// The returned pointer keeps the resource alive until the command ends.
std::shared_ptr<TrayIconResource> tray_arg(App& app, const InvokeRequest& request) {
  return app.resources().get<TrayIconResource>(json::CommandArgs(request.cmd, request.body).required<ResourceId>("rid"));
}

// Ids come from one counter for the whole process, starting with "tray-1".
std::string next_tray_id() {
  static std::atomic<std::uint64_t> next{1};
  return fmt::format("tray-{}", next.fetch_add(1));
}

// Copies the resource id out under the lock, so that the caller can close the resource after the
// lock is released.
std::optional<ResourceId> rid_of(TrayIds& ids, std::string_view id) {
  std::lock_guard lock(ids.mu);
  auto it = ids.rids.find(id);
  return it == ids.rids.end() ? std::nullopt : std::optional<ResourceId>(it->second);
}

// Hands the host the icon's menu ([rid, kind] of a menu or submenu; null: none), as a standing menu: shown
// again whenever its items change.
void apply_menu(App& app, const std::shared_ptr<StandingMenus>& standing, const std::string& id,
                const nlohmann::json& value, std::string_view cmd) {
  const std::string key = TrayIconResource::standing_key(id);
  if (value.is_null()) {
    // Forgotten first: a standing menu left behind would come back at the next change of its
    // items.
    standing->forget(key);
    tray_icons_of(app.host()).set_menu(id, std::nullopt, {});
    return;
  }
  if (!value.is_array() || value.size() != 2 || !is_whole_number(value[0]) || !value[1].is_string()) {
    throw json::InvalidArgs("menu", cmd, "expected [rid, kind] of a menu");
  }
  auto menu = menu_item(app, value[0].get<ResourceId>(), value[1].get<std::string>());
  // A plain menu item can be found by rid and kind as well, but only something that holds items
  // can serve as the icon's menu.
  if (!menu->has_items()) throw TextRejection(invalid_resource_text(menu->rid));
  // The callback holds weak pointers because the standing menus keep it for later changes; a
  // strong pointer to them would be a cycle that never frees. It takes a new snapshot at each
  // showing, and the host reports a choice by the chosen item's resource id.
  standing->show(key, menu, [weak_app = std::weak_ptr<App>(app.handle()), weak = std::weak_ptr<StandingMenus>(standing),
                             id](const MenuItemResource& shown) {
    auto a = weak_app.lock();
    if (!a) return;
    tray_icons_of(a->host()).set_menu(id, menu_snapshot(shown), [weak_app, weak](std::uint64_t rid) {
      auto app = weak_app.lock();
      auto s = weak.lock();
      if (app && s) activate_menu_item(*app, s, rid, std::string());
    });
  });
}

// An absent key and a null both mean not given; any other value that is not a text is an argument
// error under the key's name.
std::optional<std::string> optional_text(const nlohmann::json& o, std::string_view key, std::string_view cmd) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw json::InvalidArgs(key, cmd, "expected a text");
  return it->get<std::string>();
}

}  // namespace

std::vector<PluginCommand> tray_plugin_commands(std::shared_ptr<StandingMenus> standing) {
  std::vector<PluginCommand> out;
  // One map for all tray commands of this list. The commands own it, and the resources only watch
  // it.
  auto ids = std::make_shared<TrayIds>();
  out.push_back(inline_plugin_command("new", [ids, standing](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const nlohmann::json options = args.optional<nlohmann::json>("options").value_or(nlohmann::json::object());
    if (!options.is_object()) throw json::InvalidArgs("options", request.cmd, "expected an object");
    Channel handler = decode_channel(app, request, "handler");
    // value_or evaluates its argument even when the page names an id, so a number is used up each
    // time and generated ids can have gaps.
    std::string id = optional_text(options, "id", request.cmd).value_or(next_tray_id());
    if (rid_of(*ids, id)) throw TextRejection(fmt::format("a tray icon with the id {} already exists", id));
    // Everything the options name is read before the icon is made, so that a bad option makes nothing.
    auto icon = image_value(app, options.value("icon", nlohmann::json()), "icon", request.cmd);
    auto tray = std::make_shared<TrayIconResource>(app.handle(), ids, standing, id, std::move(handler));
    // A flag that is not a boolean is ignored and the default stays, unlike the text options,
    // which are refused.
    if (auto it = options.find("iconAsTemplate"); it != options.end() && it->is_boolean()) tray->icon_as_template = it->get<bool>();
    // Both spellings set the same flag; if both are given, "showMenuOnLeftClick" is read last and
    // wins.
    for (const char* key : {"menuOnLeftClick", "showMenuOnLeftClick"}) {
      if (auto it = options.find(key); it != options.end() && it->is_boolean()) tray->menu_on_left_click = it->get<bool>();
    }
    TrayIcons& trays = tray_icons_of(app.host());
    // Made before it is registered: if this throws, no resource and no map entry is left behind.
    trays.make(id);
    const ResourceId rid = app.resources().add(tray);
    {
      std::lock_guard lock(ids->mu);
      ids->rids.insert_or_assign(id, rid);
    }
    // From here the resource undoes everything. If an option fails, for example a "title" that is
    // a number, closing the resource removes the icon, its menu and its map entry, and the page
    // gets the original error.
    try {
      if (auto dir = optional_text(options, "tempDirPath", request.cmd)) trays.set_temp_dir(id, dir);
      if (icon) trays.set_icon(id, icon);
      if (auto it = options.find("menu"); it != options.end()) apply_menu(app, standing, id, *it, request.cmd);
      if (auto tooltip = optional_text(options, "tooltip", request.cmd)) trays.set_tooltip(id, tooltip);
      if (auto title = optional_text(options, "title", request.cmd)) trays.set_title(id, title);
    } catch (...) {
      app.resources().close(rid);
      throw;
    }
    return ok_encoded(std::pair<ResourceId, std::string_view>{rid, id});
  }));
  out.push_back(inline_plugin_command("get_by_id", [ids](App&, const InvokeRequest& request) -> Reply {
    const auto rid = rid_of(*ids, json::CommandArgs(request.cmd, request.body).required<std::string>("id"));
    return rid ? OkJson{std::to_string(*rid)} : ok_null();
  }));
  out.push_back(inline_plugin_command("remove_by_id", [ids](App& app, const InvokeRequest& request) -> Reply {
    const auto rid = rid_of(*ids, json::CommandArgs(request.cmd, request.body).required<std::string>("id"));
    // rid_of has released the lock by now, which close() needs to take again. An unknown id is no
    // error and answers null.
    if (rid) app.resources().close(*rid);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_icon", [](App& app, const InvokeRequest& request) -> Reply {
    auto tray = tray_arg(app, request);
    tray_icons_of(app.host()).set_icon(tray->id, image_argument(app, request, "icon"));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_menu", [standing](App& app, const InvokeRequest& request) -> Reply {
    auto tray = tray_arg(app, request);
    // An absent "menu" is turned into null and so takes the menu away.
    apply_menu(app, standing, tray->id, json::CommandArgs(request.cmd, request.body).optional<nlohmann::json>("menu").value_or(nullptr),
               request.cmd);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_tooltip", [](App& app, const InvokeRequest& request) -> Reply {
    auto tray = tray_arg(app, request);
    // An absent text is passed on as an empty optional rather than refused.
    tray_icons_of(app.host()).set_tooltip(tray->id, json::CommandArgs(request.cmd, request.body).optional<std::string>("tooltip"));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_title", [](App& app, const InvokeRequest& request) -> Reply {
    auto tray = tray_arg(app, request);
    tray_icons_of(app.host()).set_title(tray->id, json::CommandArgs(request.cmd, request.body).optional<std::string>("title"));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_visible", [](App& app, const InvokeRequest& request) -> Reply {
    auto tray = tray_arg(app, request);
    tray_icons_of(app.host()).set_visible(tray->id, json::CommandArgs(request.cmd, request.body).required<bool>("visible"));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_temp_dir_path", [](App& app, const InvokeRequest& request) -> Reply {
    auto tray = tray_arg(app, request);
    tray_icons_of(app.host()).set_temp_dir(tray->id, json::CommandArgs(request.cmd, request.body).optional<std::string>("path"));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_icon_as_template", [](App& app, const InvokeRequest& request) -> Reply {
    tray_arg(app, request)->icon_as_template = json::CommandArgs(request.cmd, request.body).required<bool>("asTemplate");
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_icon_with_as_template", [](App& app, const InvokeRequest& request) -> Reply {
    auto tray = tray_arg(app, request);
    // Read before the icon is changed, so a missing flag leaves icon and flag as they were; the
    // flag is stored only once the new icon has been accepted.
    const bool as_template = json::CommandArgs(request.cmd, request.body).required<bool>("asTemplate");
    tray_icons_of(app.host()).set_icon(tray->id, image_argument(app, request, "icon"));
    tray->icon_as_template = as_template;
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_show_menu_on_left_click", [](App& app, const InvokeRequest& request) -> Reply {
    tray_arg(app, request)->menu_on_left_click = json::CommandArgs(request.cmd, request.body).required<bool>("onLeft");
    return ok_null();
  }));
  return out;
}

}  // namespace qm::shell
