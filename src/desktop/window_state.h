// Window placement of the main window: the saved placement is applied once at start-up (fitted to a
// monitor's work area), the window's changes are followed by a debounced save, and a close or exit
// request saves at once. The placement lives in app_kv under "device:main-window-placement"; every log
// record here is a warning with the target quire_mark_desktop_lib::window_state.
//
// While the debounced saves are held (a planned restore relies on the library as planned, this row
// included) they keep their generation and write nothing; the end of the hold schedules one save, and the
// immediate saves write throughout.
//
// Threads: the restore, the window-event listener and the immediate saves run on the main thread; at
// most one save thread runs at a time (MainWindowPlacement::save_pending) and asks the window through the
// host's geometry, which answers from the main thread. The hold is set and ended from any thread. Lock
// order: MainWindowPlacement::placement, then Db; the window is queried before either lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/locked.h"
#include "shell/app.h"
#include "shell/window_geometry.h"
#include "settings/window_placement_record.h"

namespace qm::desktop {

inline constexpr std::string_view kWindowStateTarget = "quire_mark_desktop_lib::window_state";
inline constexpr std::string_view kMainWindowLabel = "main";
// How long the window must stay unchanged before the debounced save writes.
inline constexpr auto kPlacementSaveDelay = std::chrono::milliseconds(400);

// The managed placement state, registered by restore_window_bounds and shared (shared_ptr) by the main
// thread, the listener and the save thread. The flags and the counter are sequentially consistent.
struct MainWindowPlacement {
  explicit MainWindowPlacement(settings::Placement initial) : placement(initial) {}

  Locked<settings::Placement> placement;         // the current placement; a poisoned lock is "db/error"
  std::atomic<std::uint64_t> generation{0};     // saves requested so far
  std::atomic<bool> save_pending{false};        // a debounced save thread is scheduled or running
  std::atomic<bool> exit_saved{false};          // an immediate save ran: no more debounced saves
  std::atomic<bool> saves_held{false};          // the debounced saves write nothing (read under Db)
};

// Which save a write serves: a debounced one stays out of app_kv while the saves are held; an immediate
// one (close or exit request) always writes.
enum class PlacementSave : std::uint8_t { Debounced, Immediate };

// A size is usable when both sides are finite and greater than zero.
bool usable_bounds(const settings::Bounds& bounds);

// A coordinate computed in floating point as a signed 32-bit value: truncated toward zero, saturated at
// the type's bounds, NaN as 0.
std::int32_t saturating_i32(double value);

// The configured minimum size of a window, logical pixels.
struct MinimumSize {
  std::optional<double> width;
  std::optional<double> height;
};

// Fits a placement's normal bounds to one monitor's work area: the first monitor whose work area holds
// the position (else the first of the list); the size is clamped to the work area in logical pixels but
// never below the minimum (1 where none is configured); the position is then pulled into the work area.
// With no monitors the placement comes back unchanged. Pure.
settings::Placement fit_window_placement(settings::Placement working, const std::vector<shell::Monitor>& monitors,
                                        const MinimumSize& minimum);

// The window's current bounds: the outer position, and the inner size divided by the scale factor.
// Throws the geometry's CommandError.
settings::Bounds read_window_bounds(shell::App& app, std::string_view label);

// Applies the saved placement to the newly created window `label`, registers MainWindowPlacement,
// installs on_main_window_event on the window, shows and focuses it. Db must be managed. Every failure
// is logged and start-up goes on, except a failure to show the window, which is thrown. Main thread,
// once.
void restore_window_bounds(shell::App& app, std::string_view label);

// Reads the window and, unless a newer save was requested than `generation`, stores the placement and
// writes it to app_kv (a debounced save only while the saves are not held). Throws CommandError. Any
// thread; takes the placement lock, then Db.
void write_window_placement(shell::App& app, std::string_view label, MainWindowPlacement& state,
                            std::uint64_t generation, PlacementSave save);

// Immediate save (close or exit request): stops the debounced saves and writes on the calling thread;
// a failure is logged.
void save_window_placement(shell::App& app, std::string_view label, MainWindowPlacement& state);

// Schedules a debounced save: counts the request and starts the save thread unless one is pending.
// A thread that cannot be started is fatal ("failed to spawn thread").
void spawn_window_placement_save(shell::App& app, std::string_view label, std::shared_ptr<MainWindowPlacement> state);

// The save thread's body: waits until the window has stayed unchanged for kPlacementSaveDelay of
// app.clock(), then writes; stops as soon as an immediate save has run.
void save_window_placement_thread(shell::App& app, std::string_view label, MainWindowPlacement& state);

// Holds the debounced saves, for as long as something relies on the database staying as it is: a save
// that comes due meanwhile writes nothing and keeps its generation. The hold is seen under the Db lock,
// so work that starts it while holding Db is never followed by a save that was waiting for Db. Any
// thread; takes no lock.
void hold_window_placement_saves(MainWindowPlacement& state);
// Ends the hold and schedules one debounced save of the current placement. Any thread; takes no lock.
void release_window_placement_saves(shell::App& app, std::string_view label, std::shared_ptr<MainWindowPlacement> state);

// The run-event callback's share: for an exit request, saves the window "main" when it and the
// placement state exist; nothing for other events.
void save_main_window_placement_on_exit(shell::App& app, const shell::RunEvent& event);

// The main window's listener: geometry and focus changes schedule a debounced save, a close request
// saves at once, everything else is ignored.
void on_main_window_event(shell::App& app, std::string_view label, const std::shared_ptr<MainWindowPlacement>& state,
                          const shell::WindowEvent& event);

}  // namespace qm::desktop