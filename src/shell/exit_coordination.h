// Exit coordination: before the application ends, the page gets the chance to finish its work. An exit
// asked for without an explicit code is held, the page is told by "app-exit-requested" and answers with
// "app_exit_confirm"; without an answer a fallback thread lets the exit go ahead after 10 seconds of the
// application's clock. Also here: the run-event callback that orders the exit steps and the window-event
// listener that cancels a destroyed window's backup task.
//
// ExitCoordination is two atomic flags changed only by exchange. The run-event callback, the listener and
// confirm_app_exit run on the main thread; the fallback thread is the only other party.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "shell/app.h"

namespace qm::shell {

inline constexpr std::string_view kExitCoordinationTarget = "quire_mark_desktop_lib::exit_coordination";
inline constexpr std::string_view kAppExitRequestedEvent = "app-exit-requested";

struct ExitCoordination {
  std::atomic<bool> coordinating{false};  // set by the first coordinated exit request; never cleared
  std::atomic<bool> confirmed{false};     // set once the exit may go ahead; never cleared
};

// True lets the exit go ahead; false makes the caller hold it.
bool coordinate_exit_request(App& app, std::optional<int> exit_code);

// The body of "app_exit_confirm". Throws CommandError "ui/invalid-target" "No exit is being coordinated"
// when no exit is being coordinated.
void confirm_app_exit(App& app);

// The fallback thread's body: sleeps 10 s of app.clock(), then exits with code 0 unless confirmed.
void exit_coordination_timeout(App& app);

// What the run-event callback calls around the coordination; filled by later parts of the shell
// (window placement, external previews). Empty members do nothing.
struct ExitSeams {
  // Saves the main window's placement for an exit request; nothing for other events.
  std::function<void(App&, const RunEvent&)> save_main_window_placement_on_exit;
  // Removes the external preview copies at the final exit; throws CommandError.
  std::function<void(App&)> cleanup_external_previews;
  // Cancels the backup task owned by a destroyed window (runs on the blocking pool); empty while the
  // backup task registry is not part of the build.
  std::function<void(App&, std::string label)> cancel_backup_task_blocking;
};

// The run-event callback: the preview clean-up at the exit event, the placement save on every event, the
// coordination of exit requests.
void handle_run_event(App& app, RunEvent& event, const ExitSeams& seams);

// One pass of the backup-task clean-up: drops a parked backup task idle for too long at `now`. Returns
// false when the backup task registry no longer exists; throws CommandError on failure.
using BackupCleanupPass = std::function<bool(Clock::TimePoint now)>;

// The body of the thread "backup-task-cleanup": every 60 seconds of `clock` one pass; a failing pass is
// logged at Warn ("backup cleanup failed: {}") and retried 60 seconds later; ends when the pass says the
// registry is gone. No lock is held while it sleeps.
void backup_task_cleanup_loop(Clock& clock, const BackupCleanupPass& pass);

// The window-event listener: a destroyed window's backup task is cancelled on the blocking pool.
void cancel_backup_task_of_destroyed_window(App& app, std::string_view label, const WindowEvent& event,
                                            const ExitSeams& seams);

}  // namespace qm::shell
