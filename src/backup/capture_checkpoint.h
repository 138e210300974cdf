// The checkpoint of the long backup routines: a callback without arguments that the routine calls
// between units of work (a directory entry, a read of at most 1 MiB, a row). It reports progress and
// notices cancellation as its caller chose (the export's progress records, an import phase, the plain
// cancel check) and throws the CommandError that ends the routine ("backup/cancelled" "Backup task
// cancelled"); the routine lets it through unchanged. It runs on the routine's own thread. An empty one
// is a routine run with no task behind it: nothing to report, nothing to cancel.
#pragma once

#include <functional>

namespace qm::backup {

using Checkpoint = std::function<void()>;

// Runs the checkpoint when there is one.
inline void pass_checkpoint(const Checkpoint& checkpoint) {
  if (checkpoint) checkpoint();
}

}  // namespace qm::backup
