// The log bridge between the page and the shell's log, plugin "log":
//   log {"level", "message", "location"?, "file"?, "line"?, "keyValues"?} writes the page's record to the
//   shell's log at the page's level (1 trace … 5 error) with the target "webview" followed by ":" and the
//   page function's place when the page gave one; key-values are appended as " key=value".
// And the other way: once install_page_log_forwarding ran, every record the log configuration lets
// through reaches the page listeners of "log://log" as {"message", "level"} (same numbers). Records are
// delivered from the main thread, never under the log's lock; the records that delivery itself causes
// are not forwarded again.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "shell/plugin_command.h"

namespace qm::shell {

class App;

inline constexpr std::string_view kPageLogEvent = "log://log";

std::vector<PluginCommand> log_plugin_commands();

// 1 trace, 2 debug, 3 info, 4 warn, 5 error.
int page_log_level(log::Level level);

// Installs the forwarding sink for `app` (held weakly); returns the sink's id for log::remove_sink.
int install_page_log_forwarding(App& app);

}  // namespace qm::shell
