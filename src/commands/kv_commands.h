// The key-value and wipe commands: get_kv, set_kv, set_kv_batch, delete_kv, replace_kv_prefix,
// load_kv_all and wipe_all_data. Each decodes its arguments, runs its body on the storage executor with
// `Db` locked for the whole call and answers the encoded result; a write that touches the general
// settings goes through the desktop synchronisation of desktop/settings_writes.h inside that lock.
// Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply get_kv(commands::CommandCall& call);
shell::Reply set_kv(commands::CommandCall& call);
shell::Reply set_kv_batch(commands::CommandCall& call);
shell::Reply delete_kv(commands::CommandCall& call);
shell::Reply replace_kv_prefix(commands::CommandCall& call);
shell::Reply load_kv_all(commands::CommandCall& call);
shell::Reply wipe_all_data(commands::CommandCall& call);

}  // namespace qm::commands
