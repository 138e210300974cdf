// Command wrappers of the desktop integration: the external-open queue's two inline commands, the
// start-at-login query on the storage executor and the two updater tasks (plain-text rejections). Called by the dispatch table.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply external_open_take(commands::CommandCall& call);
shell::Reply external_open_is_current(commands::CommandCall& call);
shell::Reply desktop_startup_enabled(commands::CommandCall& call);
shell::Reply desktop_update_check(commands::CommandCall& call);
shell::Reply desktop_update_install(commands::CommandCall& call);

}  // namespace qm::commands
