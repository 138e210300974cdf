// The host side of the page's opener namespace, plugin "opener", over an Opener (opener.h):
//   open_url {"url", "with"?}   an http, https, mailto or tel URL that the call's URL scopes allow (else
//                               "Not allowed to open url " and the URL);
//   open_path {"path", "with"?} an absolute path that exists (else "Not allowed to open path " and it);
//   reveal_item_in_dir {"paths"}  opens the folder of each existing absolute path, once per folder.
// The program to open with is the desktop's choice: a "with" is refused rather than run. The commands
// run inline: starting the handler does not wait for it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "shell/opener.h"
#include "shell/plugin_command.h"

namespace qm::shell {

inline constexpr std::string_view kOpenerPluginName = "opener";

// Whether a link the user follows in the page goes to the desktop's handler instead of the webview:
// an http, https, mailto or tel URL.
bool is_external_link_scheme(std::string_view url);

std::vector<PluginCommand> opener_plugin_commands(std::shared_ptr<Opener> opener);

}  // namespace qm::shell
