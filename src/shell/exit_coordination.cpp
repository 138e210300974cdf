#include "shell/exit_coordination.h"

#include <chrono>
#include <thread>

#include "core/log.h"
#include "shell/fatal.h"

namespace qm::shell {

namespace {
constexpr std::string_view kRootTarget = "quire_mark_desktop_lib";
constexpr auto kFallbackDelay = std::chrono::seconds(10);
}  // namespace

bool coordinate_exit_request(App& app, std::optional<int> exit_code) {
  // An explicit code (including the code 0 this coordination itself asks for) is never held.
  if (exit_code) return true;
  ExitCoordination* c = app.try_state<ExitCoordination>();
  if (c == nullptr) return true;
  if (c->confirmed.load()) return true;
  if (c->coordinating.exchange(true)) return false;  // already waiting: hold, send nothing again

  if (!app.has_window("main")) {
    c->confirmed.exchange(true);
    return true;
  }
  try {
    app.emit(kAppExitRequestedEvent, ok_null());
  } catch (const CommandError& e) {
    log::warn(kExitCoordinationTarget, "could not ask the webview to prepare for exit: {}", e.message);
    c->confirmed.exchange(true);
    return true;
  }
  try {
    std::thread([handle = app.handle()] { exit_coordination_timeout(*handle); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return false;
}

void confirm_app_exit(App& app) {
  ExitCoordination* c = app.try_state<ExitCoordination>();
  if (c == nullptr || !c->coordinating.load()) {
    throw new_app_error("ui/invalid-target", "No exit is being coordinated");
  }
  if (!c->confirmed.exchange(true)) app.exit(0);
}

void exit_coordination_timeout(App& app) {
  app.clock().sleep_for(kFallbackDelay);
  ExitCoordination* c = app.try_state<ExitCoordination>();
  if (c != nullptr && !c->confirmed.exchange(true)) {
    log::warn(kExitCoordinationTarget, "exit coordination timed out; exiting without the webview's confirmation");
    app.exit(0);
  }
}

void handle_run_event(App& app, RunEvent& event, const ExitSeams& seams) {
  if (event.kind == RunEvent::Kind::Exit && seams.cleanup_external_previews) {
    try {
      seams.cleanup_external_previews(app);
    } catch (const CommandError& e) {
      log::warn(kRootTarget, "External resource exit cleanup failed: {}", e.display());
    }
  }
  if (seams.save_main_window_placement_on_exit) seams.save_main_window_placement_on_exit(app, event);
  if (event.kind == RunEvent::Kind::ExitRequested && !coordinate_exit_request(app, event.exit_code)) {
    event.prevent_exit = true;
  }
}

void backup_task_cleanup_loop(Clock& clock, const BackupCleanupPass& pass) {
  for (;;) {
    clock.sleep_for(std::chrono::seconds(60));
    try {
      if (!pass(clock.now())) return;
    } catch (const CommandError& e) {
      log::warn("quire_mark_desktop_lib::storage::backup_tasks", "backup cleanup failed: {}", e.display());
    }
  }
}

void cancel_backup_task_of_destroyed_window(App& app, std::string_view label, const WindowEvent& event,
                                            const ExitSeams& seams) {
  if (event.kind != WindowEvent::Kind::Destroyed || !seams.cancel_backup_task_blocking) return;
  BlockingPool::Job job;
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

}  // namespace qm::shell
