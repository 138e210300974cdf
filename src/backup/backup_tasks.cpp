/*
 * Moves one task through a single slot by swapping its parked state in and out. Registration fills
 * the slot without a parked state, a park adds one, a checkout takes it out again, and a cancel,
 * an expiry or a guard's end empties the slot. Test and change share one lock section, so two
 * threads cannot both win the same task. Commands find the task by window label and id, a guard by
 * the address of its cancel flag.
 */
#include "backup/backup_tasks.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "backup/backup_task_registry.h"
#include "core/locked.h"
#include "core/log.h"
#include "core/uuid.h"

namespace qm::backup {

namespace {

bool slot_matches(const std::optional<BackupTaskSlot>& slot, std::string_view window_label,
                  std::optional<std::string_view> task_id) {
  // Without a task id the window label alone decides. Ids are compared as text, so a UUID
  // registered in lower case is not found by its upper-case form.
  return slot.has_value() && slot->window_label == window_label && (!task_id || slot->task_id == *task_id);
}

// Takes an idle parked task out under the lock; the caller drops it after the lock is released.
std::optional<BackupTaskSlot> take_idle_task(BackupTaskRegistry& registry, TaskClockPoint now) {
  return registry.slot().with([&](std::optional<BackupTaskSlot>& slot) -> std::optional<BackupTaskSlot> {
    if (!slot || !slot->parked) return std::nullopt;
    const auto idle = now > slot->last_parked_at
                          ? std::chrono::duration_cast<std::chrono::seconds>(now - slot->last_parked_at)
                          : std::chrono::seconds(0);
    // The cast cuts fractions: 599.9 seconds idle counts as 599 and the task stays, while 600.0
    // reaches the limit and it is taken.
    if (idle < kBackupTaskIdleLimit) return std::nullopt;
    return registry.take(slot);
  });
}

}  // namespace

// `clock_` is declared before `registry_` and so is ready when the registry copies it; `clock`
// itself may be moved from by then.
BackupTasks::BackupTasks(TaskClock clock)
    : clock_(clock ? std::move(clock) : TaskClock([] { return std::chrono::steady_clock::now(); })),
      registry_(std::make_shared<BackupTaskRegistry>(clock_)) {}

BackupTasks::SlotView BackupTasks::slot_view() const {
  return registry_->slot().with([](const std::optional<BackupTaskSlot>& slot) {
    if (!slot) return SlotView::Empty;
    return slot->parked ? SlotView::Parked : SlotView::Running;
  });
}

void BackupTasks::set_planned_restore_listener(std::shared_ptr<PlannedRestoreListener> listener) const {
  // Swap and start call share the lock section, so no park or removal can fall between them and
  // make the new listener miss a start or hear it twice.
  registry_->slot().with([&](const std::optional<BackupTaskSlot>& slot) { registry_->set_listener(std::move(listener), slot); });
}

BackupTaskGuard::BackupTaskGuard(std::shared_ptr<BackupTaskRegistry> registry, BackupTaskControl control,
                                 std::optional<BackupTaskState> state)
    : registry_(std::move(registry)), control_(std::move(control)), state_(std::move(state)) {}

// The source ends up finished and without a registry, so just one guard releases the task.
// `std::exchange` empties the source's optional, where a plain move would leave it engaged around
// a hollow state.
BackupTaskGuard::BackupTaskGuard(BackupTaskGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      control_(other.control_),
      finished_(std::exchange(other.finished_, true)),
      state_(std::exchange(other.state_, std::nullopt)) {}

// cleanup_backup_task: the release of a guard that was never parked.
BackupTaskGuard::~BackupTaskGuard() {
  if (finished_ || !registry_) return;
  std::optional<BackupTaskSlot> removed;
  try {
    removed = registry_->slot().with([&](std::optional<BackupTaskSlot>& slot) -> std::optional<BackupTaskSlot> {
      // The very task of this guard (the same flag object), not merely an equal id.
      if (!slot || slot->control != control_) return std::nullopt;
      return registry_->take(slot);
    });
  } catch (const CommandError& e) {
    log::error(kBackupTasksTarget, "backup task release failed: {}", e.display());
  }
  // `removed` and this guard's own state go here, outside the lock.
}

BackupTaskGuard register_backup_task(BackupTaskRef task) {
  if (!parse_uuid(task.task_id)) throw CommandError::backup_invalid_archive("Invalid backup task ID");
  BackupTaskRegistry& registry = *task.tasks.registry();
  expire_idle_backup_task(task.tasks, registry.now());
  // A fresh flag per registration is the task's identity: an old guard cannot release or park over
  // a later task that reuses its id.
  auto control = std::make_shared<std::atomic<bool>>(false);
  registry.slot().with([&](std::optional<BackupTaskSlot>& slot) {
    if (slot) throw CommandError::backup_busy("Another backup task is active");
    slot.emplace(
        BackupTaskSlot{std::string(task.window_label), std::string(task.task_id), control, std::nullopt, {}, false});
  });
  return BackupTaskRegistry::guard(task.tasks.registry(), std::move(control), std::nullopt);
}

BackupTaskGuard checkout_backup_task(BackupTaskRef task, BackupTaskPhase phase) {
  BackupTaskRegistry& registry = *task.tasks.registry();
  expire_idle_backup_task(task.tasks, registry.now());
  return registry.slot().with([&](std::optional<BackupTaskSlot>& slot) {
    if (!slot_matches(slot, task.window_label, task.task_id)) throw backup_task_unavailable();
    // Tested before the busy case, so a cancelled task whose command is still running answers
    // cancelled, not busy.
    if (slot->control->load(std::memory_order_relaxed)) throw backup_task_cancelled();
    if (!slot->parked) throw CommandError::backup_busy("Backup task is still running");
    if (slot->parked->phase() != phase) throw CommandError::backup_changed("Backup task is in another phase");
    // The exchange disengages `parked`, which marks the task as running; a plain move would leave
    // it engaged and let a second checkout in.
    std::optional<BackupTaskState> state = std::exchange(slot->parked, std::nullopt);
    return BackupTaskRegistry::guard(task.tasks.registry(), slot->control, std::move(state));
  });
}

void park_backup_task(BackupTaskGuard guard, BackupTaskState state) {
  // On every failure `state` and then `guard` go at the end of this frame, outside the lock: the guard
  // then releases the task if the slot still holds it.
  backup_cancelled_error(guard);
  BackupTaskRegistry& registry = BackupTaskRegistry::of(guard);
  std::optional<BackupTaskState> previous;
  registry.slot().with([&](std::optional<BackupTaskSlot>& slot) {
    if (!slot || slot->control != guard.control()) throw backup_task_unavailable();
    // A cancel that came in since the first check: the task is removed by the guard's end.
    backup_cancelled_error(guard);
    previous = registry.park(*slot, std::move(state));
    // Last, once the state is in the slot: the flag still matches, so an unfinished guard would
    // remove the very task just parked.
    BackupTaskRegistry::mark_finished(guard);
  });
}

void park_export_snapshot(BackupTaskGuard guard, std::unique_ptr<BackupTaskState::Contents> snapshot) {
  park_backup_task(std::move(guard), BackupTaskState(BackupTaskPhase::ExportCaptured, std::move(snapshot)));
}

void cancel_backup_task(const BackupTasks& tasks, std::string_view window_label,
                        std::optional<std::string_view> task_id) {
  BackupTaskRegistry& registry = *tasks.registry();
  std::optional<BackupTaskSlot> removed = registry.slot().with(
      [&](std::optional<BackupTaskSlot>& slot) -> std::optional<BackupTaskSlot> {
        if (!slot_matches(slot, window_label, task_id)) return std::nullopt;
        // Stored under the lock, as a park tests the flag there too: either the park comes later
        // and refuses, or it came first and the task is taken out below.
        slot->control->store(true, std::memory_order_relaxed);
        // A running task stays: the command that has it notices the flag and its guard ends it.
        if (!slot->parked) return std::nullopt;
        return registry.take(slot);
      });
  // The parked state and its stage directories are released here, outside the lock.
}

void cancel_backup_task_logged(const BackupTasks& tasks, std::string_view window_label) noexcept {
  try {
    cancel_backup_task(tasks, window_label, std::nullopt);
  } catch (const CommandError& e) {
    log::warn(kBackupTasksTarget, "backup owner cleanup failed: {}", e.display());
  } catch (...) {
    // An exception leaving a noexcept function terminates the process, hence the catch-all after
    // the CommandError handler.
    log::warn(kBackupTasksTarget, "backup owner cleanup failed: {}", internal_error("unexpected failure").display());
  }
}

void expire_idle_backup_task(const BackupTasks& tasks, TaskClockPoint now) {
  std::optional<BackupTaskSlot> removed = take_idle_task(*tasks.registry(), now);
}

bool expire_idle_backup_task(const std::weak_ptr<BackupTaskRegistry>& registry, TaskClockPoint now) {
  // The strong reference keeps the registry alive through this pass and is released last, after
  // `removed`.
  std::shared_ptr<BackupTaskRegistry> alive = registry.lock();
  if (!alive) return false;
  std::optional<BackupTaskSlot> removed = take_idle_task(*alive, now);
  return true;
}

void start_backup_task_cleanup(const BackupTasks& tasks,
                               std::function<void(std::weak_ptr<BackupTaskRegistry>)> loop) {
  try {
    // A strong reference here would keep the registry alive as long as the loop runs. An exception
    // leaving `loop` terminates the process.
    std::thread thread([weak = tasks.weak(), loop = std::move(loop)]() mutable {
      ::pthread_setname_np(::pthread_self(), "backup-task-cleanup");
      loop(std::move(weak));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    throw map_io_error(e.code());
  }
}

void backup_cancelled_error(const BackupTaskGuard& guard) {
  if (guard.cancelled()) throw backup_task_cancelled();
}

CommandError backup_task_cancelled() { return CommandError::backup_cancelled("Backup task cancelled"); }

CommandError backup_task_unavailable() { return CommandError::backup_changed("Backup task is no longer available"); }

}  // namespace qm::backup
