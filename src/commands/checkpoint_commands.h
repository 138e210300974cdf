// Command wrappers of the projection checkpoints and the event backfill: `checkpoint_list`,
// `checkpoint_maintain`, `checkpoint_mark_published`, `checkpoint_prepare_publish`,
// `checkpoint_restore_bootstrap`, `sync_backfill_events`, `sync_backfill_settle` and
// `sync_backfill_status`. Each decodes its arguments (a failure rejects the call before any storage
// work), locks `Db` on the blocking pool for one store call (publication: the checkpoint and its pruning
// under one hold) and answers the encoded result. Called by the dispatch table on the task runtime; the
// table row gives the failure style of a failed pool task.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply checkpoint_list(commands::CommandCall& call);
shell::Reply checkpoint_maintain(commands::CommandCall& call);
shell::Reply checkpoint_mark_published(commands::CommandCall& call);
shell::Reply checkpoint_prepare_publish(commands::CommandCall& call);
shell::Reply checkpoint_restore_bootstrap(commands::CommandCall& call);
shell::Reply sync_backfill_events(commands::CommandCall& call);
shell::Reply sync_backfill_settle(commands::CommandCall& call);
shell::Reply sync_backfill_status(commands::CommandCall& call);

}  // namespace qm::commands
