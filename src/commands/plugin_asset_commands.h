// Command wrappers of the plugin asset commands: plugin_asset_get, plugin_asset_list, plugin_asset_delete
// and plugin_asset_policy, and the two resource bridges, resource_open_plugin_asset (a verified asset
// copied into a new sealed resource) and resource_store_plugin_asset (a sealed resource stored as an
// asset). Each decodes its arguments before any blocking work and runs one body on the storage executor.
// The bridges never hold `ResourceFiles` and `Db` together: the open releases `Db` before it registers the
// resource, the store takes the resource's file before it locks `Db`. Called by the dispatch table on the
// task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply plugin_asset_get(commands::CommandCall& call);
shell::Reply plugin_asset_list(commands::CommandCall& call);
shell::Reply plugin_asset_delete(commands::CommandCall& call);
shell::Reply plugin_asset_policy(commands::CommandCall& call);
shell::Reply resource_open_plugin_asset(commands::CommandCall& call);
shell::Reply resource_store_plugin_asset(commands::CommandCall& call);

}  // namespace qm::commands
