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
  std::string owner;
  std::string task_id;
  BackupTaskControl control;
  std::optional<BackupTaskState> parked;  // none while a command has the task checked out
  TaskClockPoint last_parked_at{};        // read only while parked
};

class BackupTaskRegistry {
 public:
  explicit BackupTaskRegistry(TaskClock clock) : clock_(std::move(clock)) {}

  TaskClockPoint now() const { return clock_(); }
  Locked<std::optional<BackupTaskSlot>>& slot() { return slot_; }

  static BackupTaskGuard guard(std::shared_ptr<BackupTaskRegistry> registry, BackupTaskControl control,
                               std::optional<BackupTaskState> state) {
    return BackupTaskGuard(std::move(registry), std::move(control), std::move(state));
  }
  static void mark_finished(BackupTaskGuard& guard) { guard.finished_ = true; }
  static BackupTaskRegistry& of(BackupTaskGuard& guard) { return *guard.registry_; }

 private:
  TaskClock clock_;
  Locked<std::optional<BackupTaskSlot>> slot_;
};

}  // namespace qm::backup
