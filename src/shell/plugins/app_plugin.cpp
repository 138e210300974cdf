#include "shell/plugins/app_plugin.h"

#include <fmt/format.h>

#include "context/shell_names.h"
#include "json/command_args.h"
#include "shell/app.h"
#include "shell/plugins/channel.h"
#include "shell/plugins/image_resource.h"
#include "shell/window_values.h"

namespace qm::shell {
namespace {

PluginCommand text_answer(std::string name, std::string (*of)(App& app)) {
  return inline_plugin_command(std::move(name), [of](App& app, const InvokeRequest&) -> Reply { return ok_text(of(app)); });
}

void set_visible_everywhere(App& app, bool visible) {
  WindowControls& c = app.host().window_controls();
  for (const auto& label : c.window_labels()) c.set_flag(label, WindowFlag::Visible, visible);
}

}  // namespace

std::vector<PluginCommand> app_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(text_answer("name", [](App& app) { return app.config().product_name; }));
  out.push_back(text_answer("version", [](App& app) { return app.config().version; }));
  out.push_back(text_answer("identifier", [](App& app) { return app.identifier(); }));
  out.push_back(text_answer("bundle_type", [](App&) { return std::string("deb"); }));
  out.push_back(text_answer(std::string(context::shell_names::kShellVersionCommand),
                            [](App&) { return std::string(QM_VERSION); }));
  out.push_back(inline_plugin_command("app_show", [](App& app, const InvokeRequest&) -> Reply {
    set_visible_everywhere(app, true);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("app_hide", [](App& app, const InvokeRequest&) -> Reply {
    set_visible_everywhere(app, false);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_app_theme", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto name = args.optional<std::string>("theme");
    std::optional<Theme> theme;
    if (name) {
      theme = theme_from_name(*name);
      if (!theme) throw json::InvalidArgs("theme", request.cmd, fmt::format("unknown theme `{}`", *name));
    }
    WindowControls& c = app.host().window_controls();
    for (const auto& label : c.window_labels()) c.set_theme(label, theme);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("default_window_icon", [](App& app, const InvokeRequest&) -> Reply {
    const auto& icon = app.config().window_icon;
    if (!icon || icon->rgba.empty()) return ok_null();
    const ResourceId rid = app.resources().add(std::make_shared<ImageResource>(
        std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.end()), icon->width, icon->height));
    return OkJson{std::to_string(rid)};
  }));
  out.push_back(inline_plugin_command("supports_multiple_windows", [](App&, const InvokeRequest&) -> Reply {
    return OkJson{"true"};
  }));
  out.push_back(inline_plugin_command("fetch_data_store_identifiers", [](App&, const InvokeRequest&) -> Reply {
    return OkJson{"[]"};
  }));
  out.push_back(inline_plugin_command("remove_data_store", [](App&, const InvokeRequest& request) -> Reply {
    json::CommandArgs(request.cmd, request.body).required<std::string>("uuid");
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_dock_visibility", [](App&, const InvokeRequest& request) -> Reply {
    json::CommandArgs(request.cmd, request.body).required<bool>("visible");
    return ok_null();
  }));
  out.push_back(inline_plugin_command("register_listener", [](App& app, const InvokeRequest& request) -> Reply {
    json::CommandArgs(request.cmd, request.body).required<std::string>("event");
    decode_channel(app, request, "handler");
    return ok_null();
  }));
  out.push_back(inline_plugin_command("remove_listener", [](App&, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    args.required<std::string>("event");
    args.required<std::uint64_t>("channelId");
    return ok_null();
  }));
  return out;
}

}  // namespace qm::shell
