// The updater's page commands, plugin "updater", over the updater facility (updater.h). A found update and
// its downloaded package are resources of the page:
//   check {…}                    asks the release manifest with the options "target", "allowDowngrades"
//                                (any version other than the running one is offered, older ones too),
//                                "headers" (a list of [name, value] pairs sent on the requests; a name or
//                                value with CR, LF or NUL is refused), "timeout" (milliseconds for each
//                                whole transfer) and "proxy" (the proxy's URL); the found update keeps
//                                them for its download; answers null or {"rid", "currentVersion",
//                                "version", "date", "body", "rawJson"};
//   download {"onEvent", "rid", "headers", "timeout"}   downloads and verifies the package of the update
//                                (its own headers added to the check's, its timeout in place of the
//                                check's), with its progress on
//                                the channel ({"event": "Started", "data": {"contentLength"}}, then
//                                {"event": "Progress", "data": {"chunkLength"}} per chunk, then
//                                {"event": "Finished"}); answers the resource id of the package;
//   install {"updateRid", "bytesRid"}   hands the package to the installer;
//   download_and_install {"onEvent", "rid", "headers", "timeout"}   both.
// Failures answer the facility's text. Unlike the application's own update commands (desktop_update.h)
// these keep nothing in DesktopUpdateState. check and the downloads run on the task runtime.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "desktop/desktop_update.h"
#include "shell/plugin_command.h"

namespace qm::desktop {

inline constexpr std::string_view kUpdaterPluginName = "updater";

// `settings` is called for every check (the program passes embedded_updater_settings).
std::vector<shell::PluginCommand> updater_plugin_commands(std::function<UpdaterSettings()> settings);

}  // namespace qm::desktop
