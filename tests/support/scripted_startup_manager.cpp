/*
 * Counts each read or change before deciding whether it fails, so failed attempts count too and
 * the first read is number 1.
 */
#include "support/scripted_startup_manager.h"

#include <algorithm>

namespace qm::desktop {

bool ScriptedStartupManager::is_enabled() {
  ++reads;
  if (read_failure) throw StartupManagerError(*read_failure);
  if (std::find(failing_reads.begin(), failing_reads.end(), reads) != failing_reads.end()) {
    throw StartupManagerError(read_failure_text);
  }
  return enabled;
}

void ScriptedStartupManager::change(bool to) {
  ++changes;
  // Throws before the flag is touched, so a failed change leaves `enabled` as it was.
  if (change_failure) throw StartupManagerError(*change_failure);
  if (!keep_state) enabled = to;
}

}  // namespace qm::desktop
