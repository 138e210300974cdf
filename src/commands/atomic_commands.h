// Command wrappers of the atomic commit family that run on the storage executor: `atomic_commit`,
// `atomic_receipt_get` and `atomic_aggregate_revisions`. Each decodes its arguments and applies its
// argument bounds (a failure rejects the call before any storage work), hands one body to the blocking
// pool and answers the encoded result. Called by the dispatch table on the task runtime.
//
// The change feed commands of the same body family, `capability_changes_open` and
// `capability_changes_read`, sit in the dispatch table through the seam below: their handlers
// (capability_change_commands.h) are installed once at start-up, before any command runs; until then
// both calls answer "{name} is not available in this build".
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply atomic_commit(commands::CommandCall& call);
shell::Reply atomic_receipt_get(commands::CommandCall& call);
shell::Reply atomic_aggregate_revisions(commands::CommandCall& call);

// ---- the capability change seam ----------------------------------------------------------------------------
struct CapabilityChangeHandlers {
  commands::CommandHandler open = nullptr;  // capability_changes_open: owner, selector -> cursor token
  commands::CommandHandler read = nullptr;  // capability_changes_read: owner, selector, cursor, limit -> page
};
void install_capability_change_handlers(CapabilityChangeHandlers handlers);

shell::Reply capability_changes_open(commands::CommandCall& call);
shell::Reply capability_changes_read(commands::CommandCall& call);

}  // namespace qm::commands
