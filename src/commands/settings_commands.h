// Command wrappers of the settings and device commands that run on the storage executor. Each decodes
// its arguments, hands one body to the blocking pool, and answers the encoded result. Called by the
// dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply local_device_get(commands::CommandCall& call);
shell::Reply preferences_load_all(commands::CommandCall& call);

}  // namespace qm::commands
