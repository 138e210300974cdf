// The secret store and restored-credential commands: secret_get, secret_set, secret_delete and
// secret_keys (main window only, each on its own blocking task), and restored_credentials_pending,
// restored_credentials_publish and restored_credentials_enqueue_current (storage executor, `Db` held for
// the whole call). secret_get and secret_set call the store's read_secret and write_secret
// (secrets/secret_store.h), which lock `Db` only for the row and touch the key file outside the lock.
// Handlers run on the task runtime; the bodies on the blocking pool.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply secret_get(commands::CommandCall& call);
shell::Reply secret_set(commands::CommandCall& call);
shell::Reply secret_delete(commands::CommandCall& call);
shell::Reply secret_keys(commands::CommandCall& call);
shell::Reply restored_credentials_pending(commands::CommandCall& call);
shell::Reply restored_credentials_publish(commands::CommandCall& call);
shell::Reply restored_credentials_enqueue_current(commands::CommandCall& call);

}  // namespace qm::commands
