// The registry behind `BackupTasks`: the one task slot under its lock and the clock, with the guard's
// private steps. Only the registry's own source and the tests that must reach the slot include it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "backup/backup_tasks.h"
#include "core/locked.h"

namespace qm::backup {

// The registered task.
struct BackupTaskSlot {
  std::string window_label;  // of the window that registered the task
  std::string task_id;
  BackupTaskControl control;
  std::optional<BackupTaskState> parked;  // none while a command has the task checked out
  TaskClockPoint last_parked_at{};        // read only while parked
  bool planned = false;                   // parked in ImportPlanned once: a planned restore until it leaves
};

class BackupTaskRegistry {
 public:
  explicit BackupTaskRegistry(TaskClock clock) : clock_(std::move(clock)) {}

  TaskClockPoint now() const { return clock_(); }
  Locked<std::optional<BackupTaskSlot>>& slot() { return slot_; }

  // The steps below run under the slot's lock, which also guards the listener.
  void set_listener(std::shared_ptr<PlannedRestoreListener> listener, const std::optional<BackupTaskSlot>& slot) {
    listener_ = std::move(listener);
    if (listener_ && slot && slot->planned) listener_->planned_restore_started();
  }
  // Puts `state` in the slot as its task's parked state; the first ImportPlanned park starts a planned
  // restore. Answers the state it replaces, to be dropped after the lock.
  std::optional<BackupTaskState> park(BackupTaskSlot& slot, BackupTaskState state) {
    const bool starts_plan = state.phase() == BackupTaskPhase::ImportPlanned && !slot.planned;
    std::optional<BackupTaskState> previous = std::exchange(slot.parked, std::move(state));
    slot.last_parked_at = now();
    if (starts_plan) {
      slot.planned = true;
      if (listener_) listener_->planned_restore_started();
    }
    return previous;
  }
  // Empties the slot and answers what it held, to be dropped after the lock; a planned restore ends.
  std::optional<BackupTaskSlot> take(std::optional<BackupTaskSlot>& slot) {
    std::optional<BackupTaskSlot> taken = std::exchange(slot, std::nullopt);
    if (taken && taken->planned && listener_) listener_->planned_restore_ended();
    return taken;
  }

  static BackupTaskGuard guard(std::shared_ptr<BackupTaskRegistry> registry, BackupTaskControl control,
                               std::optional<BackupTaskState> state) {
    return BackupTaskGuard(std::move(registry), std::move(control), std::move(state));
  }
  static void mark_finished(BackupTaskGuard& guard) { guard.finished_ = true; }
  static BackupTaskRegistry& of(BackupTaskGuard& guard) { return *guard.registry_; }

 private:
  TaskClock clock_;
  Locked<std::optional<BackupTaskSlot>> slot_;
  std::shared_ptr<PlannedRestoreListener> listener_;  // under slot_'s lock
};

}  // namespace qm::backup
