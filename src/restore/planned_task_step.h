// The frame of every review-phase step on a planned restore (the pages, the row choices): the task is
// checked out in its planned phase for the one call, the step runs on the PlannedRestore it holds, and
// the task is parked again with its unchanged state whatever the step's outcome, so a refused page or
// choice leaves the import intact. A cancel raised meanwhile makes the park fail, which ends the task.
//
// Runs on the blocking-pool thread of the command; never takes `Db`.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "backup/backup_tasks.h"
#include "core/command_error.h"
#include "restore/planned_restore.h"

namespace qm::restore {

// Runs `step(PlannedRestore&, const BackupTaskGuard&)` on the planned task of `owner` and `task_id`. The
// answer is the step's error when it failed, else the park's error when parking failed, else the step's
// value; a step that failed while the cancel flag was raised answers "backup/cancelled". The checkout's
// errors pass unchanged. A task whose planned state is not a PlannedRestore is
// released without parking (which removes it) and answers "backup/changed" "Backup task is no longer
// available".
template <class Step>
auto run_planned_restore_step(const backup::BackupTasks& tasks, std::string_view owner, std::string_view task_id,
                              Step&& step) {
  using Result = std::invoke_result_t<Step&, PlannedRestore&, const backup::BackupTaskGuard&>;
  backup::BackupTaskGuard guard =
      backup::checkout_backup_task(tasks, owner, task_id, backup::BackupTaskPhase::ImportPlanned);
  std::optional<backup::BackupTaskState> state = guard.take_state();
  PlannedRestore* planned = nullptr;
  if (state) {
    try {
      planned = &state->contents_as<PlannedRestore>();
    } catch (const CommandError&) {
      planned = nullptr;
    }
  }
  if (planned == nullptr) throw backup::backup_task_unavailable();

  std::optional<Result> value;
  std::optional<CommandError> failure;
  try {
    value.emplace(step(*planned, std::as_const(guard)));
  } catch (const CommandError& e) {
    // A statement interrupted by the task's cancel probe fails with SQLite's interrupt error: once the
    // flag is raised, whatever failed is the cancellation.
    failure.emplace(guard.cancelled() ? backup::backup_task_cancelled() : e);
  }
  try {
    backup::park_backup_task(std::move(guard), std::move(*state));
  } catch (const CommandError& e) {
    if (!failure) failure.emplace(e);
  }
  if (failure) throw *failure;
  return std::move(*value);
}

}  // namespace qm::restore
