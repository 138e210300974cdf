// The checkpoint a long restore routine calls between units of work (events, rows, JSON values, text
// slices): the caller's cancel check and progress report, which throws CommandError ("backup/cancelled"
// "Backup task cancelled") to stop the routine at once. Called on the routine's own thread.
#pragma once

#include "core/function_ref.h"

namespace qm::restore {

using ProgressCheckpoint = FunctionRef<void()>;

}  // namespace qm::restore
