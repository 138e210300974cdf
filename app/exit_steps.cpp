/*
 * Runs the optional hooks of ExitSeams around exit and window events, skipping those left empty.
 * At the final exit the two clean-up hooks run in turn, and a CommandError from the first is
 * logged so that the second still runs. The coordination's refusal of an exit request goes back to
 * the caller in the event itself.
 */
#include "app/exit_steps.h"

#include <chrono>

#include "core/log.h"
#include "shell/exit_coordination.h"

namespace qm::app {

void handle_run_event(shell::App& app, shell::RunEvent& event, const ExitSeams& seams) {
  if (event.kind == shell::RunEvent::Kind::Exit && seams.cleanup_external_previews) {
    try {
      seams.cleanup_external_previews(app);
    } catch (const CommandError& e) {
      log::warn(log::kRootTarget, "External resource exit cleanup failed: {}", e.display());
    }
  }
  if (event.kind == shell::RunEvent::Kind::Exit && seams.settle_blob_store) {
    try {
      seams.settle_blob_store(app);
    } catch (const CommandError& e) {
      log::warn(log::kRootTarget, "blob store exit settling failed: {}", e.display());
    }
  }
  if (seams.save_main_window_placement_on_exit) seams.save_main_window_placement_on_exit(app, event);
  if (event.kind == shell::RunEvent::Kind::ExitRequested && !shell::coordinate_exit_request(app, event.exit_code)) {
    event.prevent_exit = true;
  }
}

void backup_task_cleanup_loop(shell::Clock& clock, const BackupCleanupPass& pass) {
  for (;;) {
    // Sleeping comes first, so the first pass runs a full minute after the start.
    clock.sleep_for(std::chrono::seconds(60));
    try {
      if (!pass(clock.now())) return;
    } catch (const CommandError& e) {
      log::warn("quire_mark_desktop_lib::storage::backup_tasks", "backup cleanup failed: {}", e.display());
    }
  }
}

void cancel_backup_task_of_destroyed_window(shell::App& app, std::string_view label, const shell::WindowEvent& event,
                                            const ExitSeams& seams) {
  if (event.kind != shell::WindowEvent::Kind::Destroyed || !seams.cancel_backup_task_blocking) return;
  BlockingPool::Job job;
  // The job can outlive this call, so it owns an application handle and copies of the label and
  // the hook instead of the references passed in.
  job.run = [handle = app.handle(), label = std::string(label), cancel = seams.cancel_backup_task_blocking](
                std::uint64_t) {
    try {
      cancel(*handle, label);
    } catch (...) {
      // The cancellation logs its own failures; nothing waits for this task.
    }
  };
  app.blocking_pool().submit(std::move(job));
}

}  // namespace qm::app
