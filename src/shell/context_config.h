// What the shell takes from the application context: the identifier, the windows of the configuration
// and the access check of IPC calls (the main window's command authority, with only the shell's own
// origin counting as the application's content). The context is kept alive by the returned config.
#pragma once

#include <memory>

#include "context/app_context.h"
#include "context/command_authority.h"
#include "shell/app.h"

namespace qm::shell {

ShellConfig shell_config_from_context(std::shared_ptr<const context::AppContext> ctx);

// The access check of IPC calls against a command authority: only the shell's own origin counts as the
// application's content; a refusal is "Command {key} not allowed by ACL".
CallAuthority command_authority_check(std::shared_ptr<const context::CommandAuthority> authority);

// The entries of `authority` that a call matches (its caller taken apart as the access check does), for
// the plugin commands that read the URL scopes of their entries.
context::MatchedCommands matched_commands(const context::CommandAuthority& authority, const InvokeRequest& request);

// The page a window window_spec opens, from the configuration's window page.
WindowSpec window_spec_from_settings(const context::WindowSettings& settings);

}  // namespace qm::shell
