// The frame of every step on a planned restore. Each command checks the task out in its planned phase
// for the one call; the review pages, the row choices, the row check and program staging then run their
// step on the PlannedRestore it holds and park the task again with its unchanged state whatever the
// step's outcome, so a refused page, choice, check or stage leaves the import intact. The apply checks
// the task out the same way and never parks it: the task ends with the apply.
//
// What ends the task instead of parking it: a checked-out state that is no planned restore, a step that
// fails with anything but a CommandError (a fault, not an answer), and a park that fails (a cancel raised
// meanwhile, or the task gone).
//
// Runs on the blocking-pool thread of the command; never takes `Db`.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "backup/backup_tasks.h"
#include "core/command_error.h"
#include "restore/base/planned_restore.h"

namespace qm::restore {

// A planned restore checked out of its task. `state` is declared after `guard`, so that the plan (with
// its stage folders) goes before a guard that was never parked releases the task.
struct CheckedOutPlan {
  backup::BackupTaskGuard guard;
  backup::BackupTaskState state;
  PlannedRestore& planned;
};

// Takes the planned task out for one command. Throws the checkout's errors, and "backup/changed" "Backup
// task is no longer available" for a task whose state is not a PlannedRestore (released without
// parking, which removes it).
CheckedOutPlan checkout_planned_restore(backup::BackupTaskRef task);

// The failure of a step whose task's cancel flag is raised: a statement stopped by the task's cancel
// probe fails with SQLite's interrupt error, so once the flag is raised a failure that is not already a
// cancellation answers "backup/cancelled" "Backup task cancelled".
CommandError cancellation_of(const backup::BackupTaskGuard& guard, CommandError failure);

// Runs `step(PlannedRestore&, const BackupTaskGuard&)` on the checked-out planned task and parks it again.
// A cancel flag raised before the step answers "backup/cancelled" "Backup task cancelled" without running
// it; a CommandError of the step passes through cancellation_of. The task is parked again after the step
// succeeded or failed with a CommandError; the answer is then the step's error, else the park's, else the
// step's value. Anything else the step throws propagates at once and the task ends.
template <class Step>
auto run_planned_restore_step(backup::BackupTaskRef task, Step&& step) {
  using Result = std::invoke_result_t<Step&, PlannedRestore&, const backup::BackupTaskGuard&>;
  CheckedOutPlan plan = checkout_planned_restore(task);
  std::optional<Result> value;
  std::optional<CommandError> failure;
  if (plan.guard.cancelled()) {
    failure = backup::backup_task_cancelled();
  } else {
    try {
      value.emplace(step(plan.planned, std::as_const(plan.guard)));
    } catch (const CommandError& e) {
      failure = cancellation_of(plan.guard, e);
    }
  }
  try {
    backup::park_backup_task(std::move(plan.guard), std::move(plan.state));
  } catch (const CommandError& e) {
    if (!failure) failure = e;
  }
  if (failure) throw *failure;
  return std::move(*value);
}

}  // namespace qm::restore
