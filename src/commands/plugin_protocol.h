// What the shell reaches of the plugin host outside the plugin-manager commands: the qmplugin scheme's
// responder, the shipped plugins root (extracted at its first use in a run) with the accessor the backup
// code uses, and the sandbox policy rule that the main window's responses pass through.
//
// respond_plugin_protocol blocks its thread for the file work and, on the first request of a run, for
// the shipped extraction: the shell hands it to the blocking pool. The root and the policy are process-wide
// values computed once; every function here is safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "plugins/sandbox_policy.h"
#include "shell/host.h"
#include "shell/uri_scheme.h"

namespace qm::commands {

// Answers one qmplugin request from the path of its URI alone (host, query, method, headers and body are
// not read); never fails. See plugins/plugin_scheme.h for which paths are served.
shell::SchemeResponse respond_plugin_protocol(shell::App& app, const shell::SchemeRequest& request);

// "bundled-plugins" in the application data directory, or nothing when the data directory does not
// resolve or the extraction failed; the first call in the process writes the shipped plugins (when their
// marker is not the running version) and concurrent callers wait for it. The plugin list, commit and
// uninstall call it before they look at the plugins. An application that manages a ShippedPluginsRoot of
// its own keeps to that value instead of the process's: a process that runs one application after
// another, each on a data folder that goes with it (the tests), must not reach a root extracted into a
// folder since removed. The program's one application manages none.
const std::optional<std::filesystem::path>& shipped_plugins_root(shell::App& app);

// The root for the backup capture and import plan; throws CommandError "backup/incomplete" "runtime
// bundled programs are unavailable" when there is none.
std::filesystem::path shipped_plugins_dir(shell::App& app);

// The built-in sandbox policy, decoded once per process. A document that does not decode stops the
// program with "invalid bundled plugin sandbox policy", a policy that is no header value with "invalid
// bundled plugin sandbox CSP header" (both reachable only by a defective build).
const plugins::Policy& bundled_sandbox_policy();

// Gives the window (the main window: setup calls it for no other) the response-header rule that sets the
// policy header on the application's own responses under the sandbox prefix (shell/response_header_rules.h,
// managed state made at the first call). The policy is decoded here, before the window exists, so that a defective build
// stops at start-up.
void apply_plugin_sandbox_policy(shell::App& app, shell::WindowSpec& window);

}  // namespace qm::commands
