// Command wrappers of the context bundles and of the profile context: context_bundle_source_revision
// (the current source revision), context_bundle_publish (one bundle published at the revision it was
// read from), context_bundle_read and context_bundle_history (the stored bundles, their queries passed
// on undecoded) and profile_context (the profile, the derived profile and its source memories). Each
// decodes its arguments (a failure rejects the call before any storage work), runs one store call on
// the storage executor with `Db` locked for the whole call, and answers the encoded value. Called by the
// dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply context_bundle_source_revision(commands::CommandCall& call);
shell::Reply context_bundle_publish(commands::CommandCall& call);
shell::Reply context_bundle_read(commands::CommandCall& call);
shell::Reply context_bundle_history(commands::CommandCall& call);
shell::Reply profile_context(commands::CommandCall& call);

}  // namespace qm::commands
