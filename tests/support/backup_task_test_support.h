// Test steps over the backup task registry that the program never takes.
#pragma once

#include <optional>
#include <utility>

#include "backup/backup_task_registry.h"
#include "backup/backup_tasks.h"

namespace qm::backup {

// Empties the slot whatever it holds, as if its task had ended elsewhere, without raising any flag (a
// listener hears a planned restore end): for the tests of steps that must cope with their task replaced
// under them.
inline void discard_backup_task_for_testing(const BackupTasks& tasks) {
  BackupTaskRegistry& registry = *tasks.registry();
  std::optional<BackupTaskSlot> removed =
      registry.slot().with([&](std::optional<BackupTaskSlot>& slot) { return registry.take(slot); });
}

}  // namespace qm::backup
