// Command wrapper of onboarding: onboarding_commit, which records one "profile.onboarded" event with
// its derived summary and seed memories once per owner and submission and answers the receipt. It
// decodes the event (a failure rejects the call before any storage work), runs the store call on the
// storage executor with `Db` locked for the whole call, and answers the encoded receipt. Called by the
// dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply onboarding_commit(commands::CommandCall& call);

}  // namespace qm::commands
