/*
 * Turns the application context into the shell's configuration and its IPC access check.
 * shell_config_from_context copies the plain values, converts each window and wraps the command
 * authority in a callable. That check and matched_commands build the caller in the same way from
 * the request's origin, so a change to one must be made to both, or the entries matched would no
 * longer fit the decision taken.
 */
#include "shell/context_config.h"

#include "context/command_authority.h"
#include "context/shell_names.h"
#include "core/url.h"

namespace qm::shell {

WindowSpec window_spec_from_settings(const context::WindowSettings& s) {
  WindowSpec window_spec;
  window_spec.label = s.label;
  window_spec.title = s.title;
  if (const auto* page = std::get_if<context::AppPage>(&s.url)) {
    window_spec.url = page->path;
  } else {
    // The variant's other case is a full Url; std::get would throw if it held anything else.
    window_spec.url = std::get<Url>(s.url).to_string();
  }
  window_spec.width = s.width;
  window_spec.height = s.height;
  window_spec.min_width = s.min_width;
  window_spec.min_height = s.min_height;
  window_spec.visible = s.visible;
  window_spec.decorations = s.decorations;
  return window_spec;
}

context::MatchedCommands matched_commands(const context::CommandAuthority& authority, const InvokeRequest& request) {
  const std::optional<Url> page = parse_url(request.origin);
  // An origin that does not parse matches no entries, in step with the refusal
  // command_authority_check gives it.
  if (!page) return {};
  const bool local = context::is_local_page(*page, nullptr);
  // The caller points into the local `page`, so it must not outlive this call.
  const context::Caller caller{request.window, request.webview, local ? nullptr : &*page};
  return context::match_command(authority, request.cmd, caller);
}

CallAuthority command_authority_check(std::shared_ptr<const context::CommandAuthority> authority) {
  // The shared pointer is captured by value, so the returned check keeps the authority alive by
  // itself.
  return [authority](const InvokeRequest& request) -> std::optional<std::string> {
    // A page whose origin does not parse is foreign; a local page is passed to the check as null.
    const std::optional<Url> page = parse_url(request.origin);
    if (!page) return context::acl_refusal_message(request.cmd);
    const bool local = context::is_local_page(*page, nullptr);
    const context::Caller caller{request.window, request.webview, local ? nullptr : &*page};
    if (!context::check_invocation(*authority, request.cmd, caller).allowed) {
      return context::acl_refusal_message(request.cmd);
    }
    return std::nullopt;
  };
}

ShellConfig shell_config_from_context(std::shared_ptr<const context::AppContext> ctx) {
  ShellConfig config;
  config.identifier = ctx->config.identifier;
  config.product_name = ctx->config.product_name.value_or(ctx->config.identifier);
  config.version = ctx->config.version.value_or("0.0.0");
  config.window_icon = ctx->window_icon;
  config.app_origin = std::string(context::shell_names::kAppOrigin);
  for (const auto& w : ctx->config.app.windows) config.windows.push_back(window_spec_from_settings(w));
  // This pointer aims at the commands inside the context but shares ownership of the whole of it,
  // so the context lives as long as the config or a copy of its check.
  config.command_authority = std::shared_ptr<const context::CommandAuthority>(ctx, &ctx->authority.commands);
  config.authority = command_authority_check(config.command_authority);
  return config;
}

}  // namespace qm::shell
