// The HTTP plugin's commands, the host side of the page's fetch API:
//   fetch {"clientConfig": {"method", "url", "headers", "data", "maxRedirections", "connectTimeout",
//          "proxy", "danger"}}                answers the request's resource id;
//   fetch_send {"rid"}                         sends it and answers {"status", "statusText", "url",
//                                              "headers", "rid"}, the last the body's resource id (null for
//                                              101, 103, 204, 205 and 304, which have no body and leave no
//                                              resource behind);
//   fetch_read_body {"rid"}                    answers the next chunk followed by the marker byte 0, or the
//                                              single byte 1 at the end (the body's resource is then gone);
//   fetch_cancel {"rid"}, fetch_cancel_body {"rid"}  stop and release the request or the body.
// The URL must be inside the URL scopes the command authority gave the call ("url not allowed on the
// configured scope: " and the URL otherwise). Only http and https are spoken, for redirects too. A page
// cannot turn certificate or host-name checks off ("danger" asking for it is refused), and its "proxy" is
// not used.
//
// The commands run on the main thread and never wait: transfers run on worker threads owned by the
// commands' shared state, which stops and joins them when the App drops its plugin commands.
#pragma once

#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

inline constexpr std::string_view kHttpPluginName = "http";

std::vector<PluginCommand> http_plugin_commands();

// Statuses whose responses carry no body.
bool is_no_body_status(long status);

}  // namespace qm::shell
