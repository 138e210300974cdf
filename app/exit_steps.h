// The exit steps of the application around the shell's exit coordination: the run-event callback that
// removes the external preview copies at the final exit, saves the main window's placement for an exit
// request and then coordinates the request; the window-event listener that cancels a destroyed window's
// backup task; and the backup registry's clean-up loop. The parts named here are filled in by the
// start-up wiring (DesktopSeams::exit). The callbacks run on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/clock.h"

namespace qm::app {

// What the run-event callback calls around the coordination; filled by the wiring as the parts are
// built (window placement, external previews, backup tasks). Empty members do nothing.
struct ExitSeams {
  // Saves the main window's placement for an exit request; nothing for other events.
  std::function<void(shell::App&, const shell::RunEvent&)> save_main_window_placement_on_exit;
  // Removes the external preview copies at the final exit; throws CommandError.
  std::function<void(shell::App&)> cleanup_external_previews;
  // At the final exit, after the previews: releases what of the blob store waits for the database's log
  // and marks the data folder settled when nothing is left; throws CommandError.
  std::function<void(shell::App&)> settle_blob_store;
  // Cancels the backup task owned by a destroyed window (runs on the blocking pool); empty while the
  // backup task registry is not part of the build.
  std::function<void(shell::App&, std::string label)> cancel_backup_task_blocking;
};

// The run-event callback: the preview clean-up and the blob store's settling at the exit event, the
// placement save on every event, the coordination of exit requests.
void handle_run_event(shell::App& app, shell::RunEvent& event, const ExitSeams& seams);

// One pass of the backup-task clean-up: drops a parked backup task idle for too long at `now`. Returns
// false when the backup task registry no longer exists; throws CommandError on failure.
using BackupCleanupPass = std::function<bool(shell::Clock::TimePoint now)>;

// The body of the thread "backup-task-cleanup": every 60 seconds of `clock` one pass; a failing pass is
// logged at Warn ("backup cleanup failed: {}") and retried 60 seconds later; ends when the pass says the
// registry is gone. No lock is held while it sleeps.
void backup_task_cleanup_loop(shell::Clock& clock, const BackupCleanupPass& pass);

// The window-event listener: a destroyed window's backup task is cancelled on the blocking pool.
void cancel_backup_task_of_destroyed_window(shell::App& app, std::string_view label, const shell::WindowEvent& event,
                                            const ExitSeams& seams);

}  // namespace qm::app