// Command wrappers of the entity registry: entity_query (a page of identity classes, members or aliases
// with the registry revision) and entity_commit (one resolution or merge conditioned on that revision).
// Each decodes its arguments (a failure rejects the call before any storage work), runs one store call on
// the storage executor with `Db` locked for the whole call, and answers the encoded record. Called by the
// dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply entity_query(commands::CommandCall& call);
shell::Reply entity_commit(commands::CommandCall& call);

}  // namespace qm::commands
