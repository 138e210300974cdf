// Command wrappers of the remote-event and projection commands: `stage_remote_events`,
// `apply_remote_events`, `finalize_staged_events`, `rebuild_projections` and `verify_projections`. Each
// decodes its arguments (a failure rejects the call before any storage work), runs one body on the
// blocking pool and answers the encoded result; a failed pool task answers "internal" with the command
// name and " task failed: ". Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply stage_remote_events(shell::CommandCall& call);
shell::Reply apply_remote_events(shell::CommandCall& call);
shell::Reply finalize_staged_events(shell::CommandCall& call);
shell::Reply rebuild_projections(shell::CommandCall& call);
shell::Reply verify_projections(shell::CommandCall& call);

}  // namespace qm::commands
