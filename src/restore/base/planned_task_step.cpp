#include "restore/base/planned_task_step.h"

namespace qm::restore {

CheckedOutPlan checkout_planned_restore(backup::BackupTaskRef task) {
  backup::BackupTaskGuard guard = backup::checkout_backup_task(task, backup::BackupTaskPhase::ImportPlanned);
  std::optional<backup::BackupTaskState> state = guard.take_state();
  PlannedRestore* planned = state ? state->contents_if<PlannedRestore>() : nullptr;
  // Without its plan the task cannot go on: the guard ends unparked, which ends the task.
  if (planned == nullptr) throw backup::backup_task_unavailable();
  return CheckedOutPlan{std::move(guard), std::move(*state), *planned};
}

CommandError cancellation_of(const backup::BackupTaskGuard& guard, CommandError failure) {
  if (guard.cancelled() && failure.code != error_code::backup_cancelled) return backup::backup_task_cancelled();
  return failure;
}

}  // namespace qm::restore
