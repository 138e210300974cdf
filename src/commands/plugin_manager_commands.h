// The eight plugin-manager commands: list, the three stagings (folder, zip, files), commit, discard,
// rollback and uninstall, each handing its decoded arguments and the application data folder to one
// operation of the plugin host (plugins/plugin_staging.h, plugins/installed_plugins.h). The stagings run
// their bodies on the blocking pool, so a large archive or folder holds no other command; the others run
// inline on the main thread, one at a time. Failures answer as the plain error text, except for
// plugins_uninstall, which answers {code, message}. Commit and uninstall lock `Db` themselves.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply plugins_list(commands::CommandCall& call);               // -> [PluginEntry, ...]
shell::Reply plugins_stage_dir(commands::CommandCall& call);          // {srcDir} -> StagedPlugin
shell::Reply plugins_stage_zip(commands::CommandCall& call);          // {zipPath} -> StagedPlugin
shell::Reply plugins_stage_files(commands::CommandCall& call);        // {id, files: [PluginFile]} -> StagedPlugin
shell::Reply plugins_commit_candidate(commands::CommandCall& call);   // {token, updateId} -> PluginEntry
shell::Reply plugins_discard_candidate(commands::CommandCall& call);  // {token} -> null
shell::Reply plugins_rollback(commands::CommandCall& call);           // {id} -> PluginEntry
shell::Reply plugins_uninstall(commands::CommandCall& call);          // {id} -> null; CommandError failures

}  // namespace qm::commands
