#include "shell/plugins/core_plugin_commands.h"

#include <memory>
#include <string>

#include "json/command_args.h"
#include "json/writer.h"
#include "shell/app.h"
#include "shell/page_listeners.h"
#include "shell/plugins/app_plugin.h"
#include "shell/plugins/image_plugin.h"
#include "shell/plugins/menu_items.h"
#include "shell/plugins/menu_plugin.h"
#include "shell/plugins/path_plugin.h"
#include "shell/plugins/tray_plugin.h"
#include "shell/plugins/window_plugin.h"

namespace qm::shell {
namespace {

OkJson payload_of(const json::CommandArgs& args) {
  const auto payload = args.optional<nlohmann::json>("payload");
  return payload ? OkJson{json::write_json(*payload)} : ok_null();
}

}  // namespace

std::vector<PluginCommand> event_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(inline_plugin_command("listen", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    auto event = args.required<std::string>("event");
    EventTarget target = args.optional<EventTarget>("target").value_or(AnyTarget{});
    const auto handler = args.required<std::uint64_t>("handler");
    const std::uint64_t id = app.page_listeners().listen(request.webview, std::move(event), std::move(target), handler);
    return OkJson{std::to_string(id)};
  }));
  out.push_back(inline_plugin_command("unlisten", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto event = args.required<std::string>("event");
    const auto event_id = args.required<std::uint64_t>("eventId");
    app.page_listeners().unlisten(request.webview, event, event_id);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("emit", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto event = args.required<std::string>("event");
    app.emit(event, payload_of(args));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("emit_to", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto target = args.required<EventTarget>("target");
    const auto event = args.required<std::string>("event");
    app.emit_to(target, event, payload_of(args));
    return ok_null();
  }));
  return out;
}

std::vector<PluginCommand> resources_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(inline_plugin_command("close", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    app.resources().close(args.required<std::uint64_t>("rid"));
    return ok_null();
  }));
  return out;
}

void add_core_plugins(PluginCommands& table) {
  for (auto& command : event_plugin_commands()) table.add("event", std::move(command));
  for (auto& command : resources_plugin_commands()) table.add("resources", std::move(command));
  for (auto& command : app_plugin_commands()) table.add("app", std::move(command));
  for (auto& command : window_plugin_commands()) table.add("window", std::move(command));
  for (auto& command : webview_plugin_commands()) table.add("webview", std::move(command));
  for (auto& command : path_plugin_commands()) table.add("path", std::move(command));
  for (auto& command : image_plugin_commands()) table.add("image", std::move(command));
  // The menu bars and tray menus, which both command sets show again when a menu changes.
  auto standing_menus = std::make_shared<StandingMenus>();
  for (auto& command : menu_plugin_commands(standing_menus)) table.add("menu", std::move(command));
  for (auto& command : tray_plugin_commands(standing_menus)) table.add("tray", std::move(command));
}

}  // namespace qm::shell
