// Command wrappers of the event log commands that run on the storage executor: `commit_events`,
// `append_events`, `read_events_since` and `list_event_aggregate_ids`. Each decodes its arguments (a
// failure rejects the call before any storage work), hands one body to the blocking pool and answers the
// encoded result. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply commit_events(commands::CommandCall& call);
shell::Reply append_events(commands::CommandCall& call);
shell::Reply read_events_since(commands::CommandCall& call);
shell::Reply list_event_aggregate_ids(commands::CommandCall& call);

}  // namespace qm::commands
