// The two error kinds of projection checkpoints and the backfill: "sync/checkpoint-precondition" (the
// log or the sync state does not allow the step; lower-case sentences without a final full stop) and
// "sync/checkpoint-mismatch" (a snapshot that does not fit this build or lacks its data). Pure
// constructors; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/command_error.h"

namespace qm::sync {

// {"sync/checkpoint-precondition", message}
inline CommandError checkpoint_precondition_error(std::string message) {
  return CommandError::sync_checkpoint_precondition(std::move(message));
}

// {"sync/checkpoint-mismatch", message}
inline CommandError checkpoint_mismatch_error(std::string message) {
  return CommandError::sync_checkpoint_mismatch(std::move(message));
}

}  // namespace qm::sync
