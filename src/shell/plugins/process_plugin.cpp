#include "shell/plugins/process_plugin.h"

#include "json/command_args.h"
#include "shell/app.h"

namespace qm::shell {

std::vector<PluginCommand> process_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(inline_plugin_command("restart", [](App& app, const InvokeRequest&) -> Reply {
    // Answered before the exit goes ahead: the page hears the coordination's request afterwards.
    app.run_on_main_thread([handle = app.handle()] { handle->restart(); });
    return ok_null();
  }));
  out.push_back(inline_plugin_command("exit", [](App& app, const InvokeRequest& request) -> Reply {
    const auto code = json::CommandArgs(request.cmd, request.body).optional<int>("code").value_or(0);
    app.exit(code);
    return ok_null();
  }));
  return out;
}

}  // namespace qm::shell
