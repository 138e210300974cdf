// Command wrappers of the capability change feed: `capability_changes_open` decodes "owner" and
// "selector" and answers the new cursor token; `capability_changes_read` also decodes "cursor" and
// "limit" and answers the change page. A decoding failure rejects the call before any storage work; the
// owner, selector, cursor and limit rules are the feed's. Both run their body on the blocking pool
// through the storage executor; install_capability_change_handlers puts them behind the dispatch table.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply capability_changes_open_command(commands::CommandCall& call);
shell::Reply capability_changes_read_command(commands::CommandCall& call);

// Installs the two above into the capability change seam of atomic_commands.h; called at start-up before
// any command runs.
void install_capability_change_commands();

}  // namespace qm::commands
