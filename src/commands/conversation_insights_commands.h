// Command wrapper of conversation_insights_snapshot: the stored summary of one conversation target with
// its status and revision. Takes "target" as any JSON value (its form is the store function's to test;
// a missing key rejects the call), runs the store call on the storage executor with `Db` locked for the
// whole call, and answers the encoded record. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply conversation_insights_snapshot(commands::CommandCall& call);

}  // namespace qm::commands
