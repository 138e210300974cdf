// BackupTasks: the registry that carries one backup task (an export, or an import with its restore) from
// command to command. It holds at most one task for the whole application, bound to the window that
// registered it and to the task id the page chose; between commands the task waits parked with its stage
// state (the phase it reached), and one command at a time checks it out for the phase it expects, works
// on it and parks it again. The task's cancel flag, shared by the slot and every guard of the task, is
// the one thing long steps poll; its identity (the flag object) identifies the task instance.
//
// Threads: every operation may run on any thread. One mutual-exclusion lock (with a poisoned mark, like
// `Db`) guards the slot and is held only to inspect and move it; what is taken out (a parked state with
// its stage directories) is dropped after the lock is released. The cancel flag is read without the lock.
// Lock order: `Db` first, then this registry's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.h"

namespace qm::backup {

using TaskClockPoint = std::chrono::steady_clock::time_point;
// The registry's monotonic time source (the steady clock in the program, a manual clock in tests).
using TaskClock = std::function<TaskClockPoint()>;

// A parked task idle for this long or longer is dropped (whole seconds compared).
inline constexpr std::chrono::seconds kBackupTaskIdleLimit{600};
inline constexpr std::string_view kBackupTasksTarget = "quire_mark_desktop_lib::storage::backup_tasks";

// The task's cancel flag. Set under the registry lock by a cancel; read by checkpoints, SQL progress
// handlers and parks without it. Only a request to stop, so relaxed reads are enough.
using BackupTaskControl = std::shared_ptr<std::atomic<bool>>;

// The phase a parked task is in: its variant index, which a checkout names.
enum class BackupTaskPhase : std::uint8_t {
  ExportCaptured = 0,  // parked by the export capture, taken by the export write
  ImportOpened = 1,    // parked by the import open, taken by the plan
  ImportPlanned = 2,   // parked by the plan and every review-phase step
};

// What a parked task holds. The steps that build a phase derive their record from Contents (the
// captured snapshot, the opened archive, the planned restore); the registry only stores, moves and drops
// it. Dropping a state releases everything its contents own, stage directories included.
class BackupTaskState {
 public:
  class Contents {
   public:
    virtual ~Contents() = default;
  };

  BackupTaskState(BackupTaskPhase phase, std::unique_ptr<Contents> contents)
      : phase_(phase), contents_(std::move(contents)) {}

  BackupTaskPhase phase() const { return phase_; }
  // The contents as the record of their phase, or null when they are of another type.
  template <class T>
  T* contents_if() const {
    return dynamic_cast<T*>(contents_.get());
  }
  // The same, throwing "internal" when they are of another type.
  template <class T>
  T& contents_as() const {
    T* typed = contents_if<T>();
    if (typed == nullptr) throw internal_error("backup task state holds another record");
    return *typed;
  }
  std::unique_ptr<Contents> release_contents() { return std::move(contents_); }

 private:
  BackupTaskPhase phase_;
  std::unique_ptr<Contents> contents_;
};

class BackupTaskRegistry;

// Hears when the registry starts and stops holding a planned restore: from the park that first puts a
// task in the ImportPlanned phase until that task leaves the slot (applied or failed, cancelled, dropped
// as idle, or ended with its window). Every later step of the restore proves the live database has the
// digest of its plan, so a write that is no part of what the user reviews (the window placement's
// debounced save) waits for the end instead of spoiling the plan.
// Both calls are made under the registry lock, on whichever thread moves the task (a command's blocking
// task, the clean-up thread, a window's teardown, the setter); they must be quick and must not reach the
// registry.
class PlannedRestoreListener {
 public:
  virtual ~PlannedRestoreListener() = default;
  virtual void planned_restore_started() noexcept = 0;
  virtual void planned_restore_ended() noexcept = 0;
};

// The managed state: a counted handle of the one registry record. The guards of running tasks hold
// strong references; the clean-up thread holds only a weak one (BackupTasks::weak()).
class BackupTasks {
 public:
  // An empty registry over `clock` (the steady clock when empty).
  explicit BackupTasks(TaskClock clock = {});

  std::weak_ptr<BackupTaskRegistry> weak() const { return registry_; }
  const std::shared_ptr<BackupTaskRegistry>& registry() const { return registry_; }
  // The registry's monotonic clock (also the clock of the steps' progress reporters).
  const TaskClock& clock() const { return clock_; }

  // What the slot holds, for tests and diagnostics: nothing, a running task or a parked one.
  enum class SlotView : std::uint8_t { Empty, Running, Parked };
  SlotView slot_view() const;

  // Replaces the listener (null: none). When the slot holds a planned restore already, the new listener
  // hears its start at once. Throws only for a poisoned lock.
  void set_planned_restore_listener(std::shared_ptr<PlannedRestoreListener> listener) const;

 private:
  TaskClock clock_;
  std::shared_ptr<BackupTaskRegistry> registry_;
};

// The task a command names: the registry, the label of the calling window (the task's owner) and the
// task id the page sent. A view: all three must outlive the call it is handed to.
struct BackupTaskRef {
  const BackupTasks& tasks;
  std::string_view window_label;
  std::string_view task_id;
};

// The handle of the task one command is working on: the registry, the task's cancel flag, whether it
// was parked, and the state taken out by a checkout (none after a registration). Move-only. When it ends
// without a successful park (the command failed, was cancelled, or finished the task's last step), it
// releases the task: the slot is emptied if it still holds this task (cleanup_backup_task). It owns its
// state, which goes with it.
class BackupTaskGuard {
 public:
  BackupTaskGuard(BackupTaskGuard&& other) noexcept;
  BackupTaskGuard& operator=(BackupTaskGuard&&) = delete;
  BackupTaskGuard(const BackupTaskGuard&) = delete;
  BackupTaskGuard& operator=(const BackupTaskGuard&) = delete;
  ~BackupTaskGuard();

  // Whether the task's cancel flag is raised (relaxed read).
  bool cancelled() const { return control_->load(std::memory_order_relaxed); }
  // The task's cancel flag, for progress handlers and steps that poll it beyond this guard's life.
  const BackupTaskControl& control() const { return control_; }
  // The state a checkout took out; null after a registration or once released.
  BackupTaskState* state() { return state_ ? &*state_ : nullptr; }
  std::optional<BackupTaskState> take_state() { return std::exchange(state_, std::nullopt); }

 private:
  friend class BackupTaskRegistry;
  BackupTaskGuard(std::shared_ptr<BackupTaskRegistry> registry, BackupTaskControl control,
                  std::optional<BackupTaskState> state);

  std::shared_ptr<BackupTaskRegistry> registry_;
  BackupTaskControl control_;
  bool finished_ = false;
  std::optional<BackupTaskState> state_;
};

// Creates a running task for the window with the task id (any UUID text form; kept byte for byte).
// Expires an idle parked task first. Throws "backup/invalid-archive" "Invalid backup task ID" for an id
// that is not a UUID, "backup/busy" "Another backup task is active" when the slot is taken.
BackupTaskGuard register_backup_task(BackupTaskRef task);

// Takes the parked task of the window and the task id (exact bytes) in `phase` out for one command.
// Expires an idle parked task first. Throws "backup/changed" "Backup task is no longer available" (no
// such task), "backup/cancelled" "Backup task cancelled", "backup/busy" "Backup task is still running",
// "backup/changed" "Backup task is in another phase"; a refused checkout leaves the slot as it was.
BackupTaskGuard checkout_backup_task(BackupTaskRef task, BackupTaskPhase phase);

// Puts a running task back with `state`. Consumes both: on failure the state is dropped and the guard
// ends unparked. Throws "backup/cancelled" "Backup task cancelled" when the flag is raised (checked before
// and under the lock), "backup/changed" "Backup task is no longer available" when the slot is empty or
// holds another task, which is left untouched.
void park_backup_task(BackupTaskGuard guard, BackupTaskState state);
// park_backup_task with the captured export snapshot as the ExportCaptured state.
void park_export_snapshot(BackupTaskGuard guard, std::unique_ptr<BackupTaskState::Contents> snapshot);

// Raises the cancel flag of the task of `window_label` (and `task_id` when given). A parked task is
// taken out at once (and dropped after the lock is released); a running one stays until its guard ends.
// A cancel that matches nothing succeeds and changes nothing. Throws only for a poisoned lock.
void cancel_backup_task(const BackupTasks& tasks, std::string_view window_label,
                        std::optional<std::string_view> task_id);
// cancel_backup_task for whatever task the window owns; a failure is logged (warn, "backup owner cleanup
// failed: …"). Never throws.
void cancel_backup_task_logged(const BackupTasks& tasks, std::string_view window_label) noexcept;

// Drops a parked task idle for kBackupTaskIdleLimit or longer at `now` (a park later than `now` counts
// as no time). Running tasks never expire; the cancel flag is not touched.
void expire_idle_backup_task(const BackupTasks& tasks, TaskClockPoint now);
// The same through the clean-up thread's weak reference: false when the registry is gone.
bool expire_idle_backup_task(const std::weak_ptr<BackupTaskRegistry>& registry, TaskClockPoint now);

// Starts the detached thread "backup-task-cleanup" running `loop` with a weak reference to the registry;
// the loop ends by itself once the registry is gone. Throws an I/O error ("internal" through
// map_io_error) when the thread cannot be started.
void start_backup_task_cleanup(const BackupTasks& tasks,
                               std::function<void(std::weak_ptr<BackupTaskRegistry>)> loop);

// The plain cancel check of steps that report no progress: "backup/cancelled" "Backup task cancelled"
// when the flag is raised.
void backup_cancelled_error(const BackupTaskGuard& guard);
// The record a cancelled task fails with.
CommandError backup_task_cancelled();
// The record of a task that is gone, or that holds no state of the kind the step works on:
// "backup/changed" "Backup task is no longer available".
CommandError backup_task_unavailable();

}  // namespace qm::backup
