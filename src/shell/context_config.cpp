#include "shell/context_config.h"

#include "context/command_authority.h"
#include "context/shell_names.h"
#include "context/url.h"

namespace qm::shell {

WindowSpec window_spec_from_settings(const context::WindowSettings& s) {
  WindowSpec window_spec;
  window_spec.label = s.label;
  window_spec.title = s.title;
  if (const auto* page = std::get_if<context::AppPage>(&s.url)) {
    window_spec.url = page->path;
  } else {
    window_spec.url = std::get<context::Url>(s.url).to_string();
  }
  window_spec.width = s.width;
  window_spec.height = s.height;
  window_spec.min_width = s.min_width;
  window_spec.min_height = s.min_height;
  window_spec.visible = s.visible;
  window_spec.decorations = s.decorations;
  return window_spec;
}

ShellConfig shell_config_from_context(std::shared_ptr<const context::AppContext> ctx) {
  ShellConfig config;
  config.identifier = ctx->config.identifier;
  config.app_origin = std::string(context::shell_names::kAppOrigin);
  for (const auto& w : ctx->config.app.windows) config.windows.push_back(window_spec_from_settings(w));
  config.authority = [ctx](const InvokeRequest& request) -> std::optional<std::string> {
    // A page whose origin does not parse is foreign; a local page is passed to the check as null.
    const std::optional<context::Url> page = context::parse_url(request.origin);
    const bool local = page && context::is_local_page(*page, nullptr);
    if (!page) return context::acl_refusal_message(request.cmd);
    const context::Caller caller{request.window, request.webview, local ? nullptr : &*page};
    if (!context::check_invocation(ctx->authority.commands, request.cmd, caller).allowed) {
      return context::acl_refusal_message(request.cmd);
    }
    return std::nullopt;
  };
  return config;
}

}  // namespace qm::shell
