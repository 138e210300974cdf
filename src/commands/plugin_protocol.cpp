/*
 * Answers plugin requests and gives the rest of the program the shipped plugins root and the
 * sandbox policy. A request hands its path and two lookups, one for installed and one for shipped
 * plugins, to the plugin host, so a directory is resolved when a lookup is called and not up
 * front. Both lookups start from the same data directory.
 */
#include "commands/plugin_protocol.h"

#include "core/url.h"
#include "core/command_error.h"
#include "core/http_header_value.h"
#include "json/decode_error.h"
#include "plugins/bundled_plugins.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_scheme.h"
#include "shell/app.h"
#include "shell/fatal.h"
#include "shell/response_header_rules.h"

namespace qm::commands {
namespace fs = std::filesystem;

namespace {

// Turns a PathError into an empty optional, so the responder and the shipped extraction go on
// without a data directory; other exceptions pass through.
std::optional<fs::path> resolved_data_dir(shell::App& app) {
  try {
    return app.paths().app_data_dir();
  } catch (const shell::PathError&) {
    return std::nullopt;
  }
}

}  // namespace

shell::SchemeResponse respond_plugin_protocol(shell::App& app, const shell::SchemeRequest& request) {
  const std::optional<Url> url = parse_url(request.uri);
  plugins::PluginTreeRoots roots;
  roots.plugins_dir = [&]() -> std::optional<fs::path> {
    const std::optional<fs::path> data_dir = resolved_data_dir(app);
    if (!data_dir) return std::nullopt;
    auto dir = plugins::plugins_dir(*data_dir);
    // The error text of plugins_dir is dropped here: a lookup can only say that there is no
    // directory.
    return dir ? std::optional<fs::path>(std::move(*dir)) : std::nullopt;
  };
  roots.shipped_root = [&]() { return shipped_plugins_root(app); };
  // A URI that does not parse is answered without calling either lookup, so it cannot set off the
  // extraction.
  plugins::PluginFileResponse answer =
      url ? plugins::respond_plugin_path(url->path, roots) : plugins::plugin_protocol_not_found();
  return shell::SchemeResponse{answer.status, std::move(answer.headers), std::move(answer.body)};
}

const std::optional<fs::path>& shipped_plugins_root(shell::App& app) {
  plugins::ShippedPluginsRoot* own = app.try_state<plugins::ShippedPluginsRoot>();
  plugins::ShippedPluginsRoot& root = own != nullptr ? *own : plugins::process_shipped_plugins_root();
  return root.get([&app] {
    return plugins::extract_bundled_plugins(resolved_data_dir(app), app.config().version,
                                            plugins::embedded_bundled_plugins());
  });
}

fs::path shipped_plugins_dir(shell::App& app) {
  const std::optional<fs::path>& root = shipped_plugins_root(app);
  if (!root) throw CommandError::backup_incomplete("runtime bundled programs are unavailable");
  return *root;
}

const plugins::Policy& bundled_sandbox_policy() {
  static const plugins::Policy policy = [] {
    plugins::Policy decoded;
    try {
      decoded = plugins::decode_sandbox_policy_json(plugins::kBundledSandboxPolicyJson);
    } catch (const json::DecodeError&) {
      shell::fatal("invalid bundled plugin sandbox policy");
    }
    // The text ends up in a response header, so it is checked here, once, before any rule can use
    // it.
    if (!is_http_header_value(decoded.contentSecurityPolicy)) shell::fatal("invalid bundled plugin sandbox CSP header");
    return decoded;
  }();
  return policy;
}

void apply_plugin_sandbox_policy(shell::App& app, shell::WindowSpec& window) {
  const plugins::Policy& policy = bundled_sandbox_policy();
  shell::WindowResponseRules* rules = app.try_state<shell::WindowResponseRules>();
  if (rules == nullptr) rules = &app.manage<shell::WindowResponseRules>();
  // The rule outlives this call. The policy may be held by reference because it is a
  // function-local static; the scheme is stored in the closure itself.
  rules->add(window.label, [&policy, app_scheme = shell::uri_scheme_of(app.config().app_origin)](
                               std::string_view uri, shell::Headers& headers) {
    plugins::apply_sandbox_policy(policy, uri, app_scheme, headers);
  });
}

}  // namespace qm::commands
