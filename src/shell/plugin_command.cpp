#include "shell/plugin_command.h"

#include <memory>

#include <fmt/format.h>

#include "core/log.h"
#include "core/system_error_text.h"
#include "json/command_args.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/ok_encoded.h"

namespace qm::shell {

std::string plugin_command_key(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin:{}|{}", plugin, command);
}

void PluginCommands::add(std::string_view plugin, PluginCommand command) {
  handlers_.insert_or_assign(plugin_command_key(plugin, command.name), std::move(command.handler));
}

const PluginCommandHandler* PluginCommands::find(std::string_view key) const {
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> PluginCommands::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, handler] : handlers_) out.push_back(key);
  return out;
}

Reply run_plugin_body(App& app, const InvokeRequest& request, const PluginCommandBody& body) {
  try {
    return body(app, request);
  } catch (const CommandError& e) {
    return e;
  } catch (const json::InvalidArgs& e) {
    return RejectText{e.text()};
  } catch (const TextRejection& e) {
    return RejectText{e.text};
  } catch (const std::exception& e) {
    log::error("quire_mark_desktop_lib", "plugin command {} failed: {}", request.cmd, exception_text(e));
    return internal_error(fmt::format("{} failed: {}", request.cmd, exception_text(e)));
  }
}

PluginCommand inline_plugin_command(std::string name, PluginCommandBody body) {
  return PluginCommand{std::move(name), [body = std::move(body)](App& app, InvokeRequest request) {
                         request.responder.respond(run_plugin_body(app, request, body));
                       }};
}

PluginCommand deferred_plugin_command(std::string name, DeferredPluginBody start) {
  return PluginCommand{std::move(name), [start = std::move(start)](App& app, InvokeRequest request) {
                         Reply failure = run_plugin_body(app, request, [&](App& a, const InvokeRequest&) -> Reply {
                           start(a, request);
                           return ok_null();
                         });
                         if (!std::holds_alternative<OkJson>(failure) && request.responder.pending()) {
                           request.responder.respond(std::move(failure));
                         }
                       }};
}

PluginCommand task_plugin_command(std::string name, PluginCommandBody body) {
  auto shared_body = std::make_shared<PluginCommandBody>(std::move(body));
  return PluginCommand{std::move(name), [shared_body](App& app, InvokeRequest request) {
                         auto call = std::make_shared<InvokeRequest>(std::move(request));
                         app.spawn([handle = app.handle(), call, shared_body] {
                           call->responder.respond(run_plugin_body(*handle, *call, *shared_body));
                         });
                       }};
}

OkJson ok_text(std::string_view text) { return ok_encoded(text); }

OkJson ok_bool(bool value) { return OkJson{value ? "true" : "false", true}; }

}  // namespace qm::shell
