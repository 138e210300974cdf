// Command wrappers of the user profile: profile_inspect (the summary and its revision), profile_commit
// and profile_restore (a summary written at the revision the caller read; restore only for events the
// reader made, of origin "user", and without the length limit) and profile_initialize (the one-time move
// of the legacy summary into the log). Each decodes its arguments (a failure rejects the call before any
// storage work), runs one store call on the storage executor with `Db` locked for the whole call, and
// answers the encoded record. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply profile_inspect(commands::CommandCall& call);
shell::Reply profile_commit(commands::CommandCall& call);
shell::Reply profile_restore(commands::CommandCall& call);
shell::Reply profile_initialize(commands::CommandCall& call);

}  // namespace qm::commands
