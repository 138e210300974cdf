// Command wrappers of the desktop integration: the external-open queue's two inline commands, the
// start-at-login query on the storage executor and the two updater tasks (plain-text rejections). Called by the dispatch table.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply external_open_take(shell::CommandCall& call);
shell::Reply external_open_is_current(shell::CommandCall& call);
shell::Reply desktop_startup_enabled(shell::CommandCall& call);
shell::Reply desktop_update_check(shell::CommandCall& call);
shell::Reply desktop_update_install(shell::CommandCall& call);

}  // namespace qm::commands
