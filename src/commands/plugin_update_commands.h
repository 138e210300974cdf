// Command wrappers of the plugin update commands: `plugins_recovery_status`, `plugins_update_begin`,
// `plugins_update_accept`, `plugins_update_get`, `plugins_update_finish` and `plugins_update_rollback`.
// Each decodes its arguments in the order of its row (the first missing or ill-typed one rejects the
// call before anything runs), runs one journal operation on the blocking pool with the `Db` lock held
// (begin, finish and rollback resolve the installed-plugins directory first, before the lock), and
// answers the encoded result. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply plugins_recovery_status(commands::CommandCall& call);
shell::Reply plugins_update_begin(commands::CommandCall& call);
shell::Reply plugins_update_accept(commands::CommandCall& call);
shell::Reply plugins_update_get(commands::CommandCall& call);
shell::Reply plugins_update_finish(commands::CommandCall& call);
shell::Reply plugins_update_rollback(commands::CommandCall& call);

}  // namespace qm::commands
