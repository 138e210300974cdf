// Command wrappers of memory maintenance: memories_snapshot (the active memories with their revisions,
// the read set of a plan) and memory_maintenance_commit (one maintenance plan against that read set).
// Each decodes its arguments (a failure rejects the call before any storage work), runs one store call
// on the storage executor with `Db` locked for the whole call, and answers the encoded records. Called by
// the dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply memories_snapshot(commands::CommandCall& call);
shell::Reply memory_maintenance_commit(commands::CommandCall& call);

}  // namespace qm::commands
