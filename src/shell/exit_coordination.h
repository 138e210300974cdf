// Exit coordination: before the application ends, the page gets the chance to finish its work. An exit
// asked for without an explicit code is held, the page is told by "app-exit-requested" and answers with
// "app_exit_confirm"; without an answer a fallback thread lets the exit go ahead after 10 seconds of the
// application's clock. The run-event callback that orders the exit steps of the application around the
// coordination lives with the start-up wiring (app/exit_steps.h).
//
// ExitCoordination is two atomic flags changed only by exchange. coordinate_exit_request and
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

}  // namespace qm::shell
