// Command wrappers of identity consolidation: identity_consolidation_snapshot (the consolidation input
// and its revision), identity_work_read, identity_work_append and identity_work_compact (the work log
// of one revision) and identity_consolidation_commit (the consolidated result). Each decodes its
// arguments (a failure rejects the call before any storage work), runs one store call on the storage
// executor with `Db` locked for the whole call, and answers the encoded record. Called by the dispatch
// table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply identity_consolidation_snapshot(commands::CommandCall& call);
shell::Reply identity_work_read(commands::CommandCall& call);
shell::Reply identity_work_append(commands::CommandCall& call);
shell::Reply identity_work_compact(commands::CommandCall& call);
shell::Reply identity_consolidation_commit(commands::CommandCall& call);

}  // namespace qm::commands
