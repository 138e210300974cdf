#include "shell/plugins/core_plugin_commands.h"

#include <string>

#include "json/command_args.h"
#include "json/writer.h"
#include "shell/app.h"
#include "shell/plugins/page_listeners.h"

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

}  // namespace qm::shell
