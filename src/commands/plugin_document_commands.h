// Command wrappers of the plugin document commands: `plugin_docs_apply` decodes "pluginId" and "changes"
// (a failure rejects the call before any storage work), runs the guarded batch on the blocking pool
// through the storage executor and answers the batch result (a conflict resolves the call like a
// success); `plugin_docs_page` decodes "pluginId", "collection" and "query" and answers one page or
// "stale-cursor". Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply plugin_docs_apply(shell::CommandCall& call);
shell::Reply plugin_docs_page(shell::CommandCall& call);

}  // namespace qm::commands
