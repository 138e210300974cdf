/*
 * Holds an exit that has no code until the page confirms it or a fallback thread runs out of time.
 * The first such request sets `coordinating`, emits the event and starts the thread; later ones
 * are held without a second event. Confirmation and timeout both finish through app.exit(0).
 */
#include "shell/exit_coordination.h"

#include <chrono>
#include <thread>

#include "core/log.h"
#include "shell/fatal.h"

namespace qm::shell {

namespace {
constexpr auto kFallbackDelay = std::chrono::seconds(10);
}  // namespace

bool coordinate_exit_request(App& app, std::optional<int> exit_code) {
  // An explicit code (including the code 0 this coordination itself asks for) is never held.
  if (exit_code) return true;
  ExitCoordination* c = app.try_state<ExitCoordination>();
  if (c == nullptr) return true;
  if (c->confirmed.load()) return true;
  if (c->coordinating.exchange(true)) return false;  // already waiting: hold, send nothing again

  // Without a main window no page can answer, so the exit goes ahead at once.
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
    // The captured handle keeps the application alive while the detached thread sleeps.
    std::thread([handle = app.handle()] { exit_coordination_timeout(*handle); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return false;
}

void confirm_app_exit(App& app) {
  ExitCoordination* c = app.try_state<ExitCoordination>();
  if (c == nullptr || !c->coordinating.load()) {
    throw CommandError::ui_invalid_target("No exit is being coordinated");
  }
  // Whichever of this and the timeout swaps `confirmed` from false first asks for the exit; the
  // other does nothing.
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

}  // namespace qm::shell
