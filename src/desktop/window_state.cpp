#include "desktop/window_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "core/command_error.h"
#include "core/log.h"
#include "json/decode_error.h"
#include "shell/fatal.h"
#include "db/db.h"
#include "settings/kv_store.h"
#include "settings/settings_queries.h"

namespace qm::desktop {

namespace {

using settings::Bounds;
using settings::Placement;

// The size a window is given when its own bounds cannot be read and the configuration has no entry.
constexpr double kFallbackWidth = 1200;
constexpr double kFallbackHeight = 800;

const shell::WindowSpec* configured_window(const shell::App& app, std::string_view label) {
  for (const auto& w : app.config().windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// A clamp that stays defined when the bounds come from odd monitor data (std::clamp requires lo <= hi).
double clamp_to(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

const shell::Monitor& monitor_of(const std::vector<shell::Monitor>& monitors, std::int32_t x, std::int32_t y) {
  for (const auto& m : monitors) {
    // 64-bit arithmetic: positions near the ends of the 32-bit range must not overflow.
    const std::int64_t dx = std::int64_t{x} - m.work_area_position.x;
    const std::int64_t dy = std::int64_t{y} - m.work_area_position.y;
    if (dx >= 0 && dx < std::int64_t{m.work_area_size.width} && dy >= 0 &&
        dy < std::int64_t{m.work_area_size.height}) {
      return m;
    }
  }
  return monitors.front();
}

// The saved placement, or nullopt when none is saved. Throws CommandError for a failed read.
std::optional<Placement> read_saved_placement(shell::App& app) {
  const std::optional<std::string> text =
      app.state<db::Db>().with([](sql::Connection& conn) { return settings::query_window_placement_json(conn); });
  if (!text) return std::nullopt;
  Placement saved;
  try {
    saved = settings::decode_window_placement_json(*text);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
  if (!usable_bounds(saved.normal)) throw internal_error("invalid saved window dimensions");
  return saved;
}

// Step 6 of the restore: size, position, maximize, fullscreen. Only a failed position lets the later
// steps run.
void apply_placement(shell::WindowGeometry& geometry, std::string_view label, const Placement& p) {
  try {
    geometry.set_size(label, shell::LogicalSize{p.normal.width, p.normal.height});
    try {
      geometry.set_position(label, shell::PhysicalPosition{p.normal.x, p.normal.y});
    } catch (const CommandError& e) {
      log::warn(kWindowStateTarget, "could not restore window position: {}", e.message);
    }
    if (p.maximized) geometry.maximize(label);
    if (p.fullscreen) geometry.set_fullscreen(label, true);
  } catch (const CommandError& e) {
    log::warn(kWindowStateTarget, "could not restore window placement: {}", e.message);
  }
}

}  // namespace

bool usable_bounds(const Bounds& bounds) {
  return std::isfinite(bounds.width) && std::isfinite(bounds.height) && bounds.width > 0 && bounds.height > 0;
}

std::int32_t saturating_i32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (value <= lo) return std::numeric_limits<std::int32_t>::min();
  if (value >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

Placement fit_window_placement(Placement working, const std::vector<shell::Monitor>& monitors, const MinimumSize& minimum) {
  if (monitors.empty()) return working;
  Bounds& b = working.normal;
  const shell::Monitor& m = monitor_of(monitors, b.x, b.y);
  const double scale = m.scale_factor;
  const double area_x = m.work_area_position.x;
  const double area_y = m.work_area_position.y;
  const double area_w = m.work_area_size.width;
  const double area_h = m.work_area_size.height;

  // Sizes are logical: the work area is converted, the minimum wins over a smaller work area.
  const double min_w = minimum.width.value_or(1);
  const double min_h = minimum.height.value_or(1);
  const double max_w = std::max(area_w / scale, min_w);
  const double max_h = std::max(area_h / scale, min_h);
  b.width = clamp_to(b.width, min_w, max_w);
  b.height = clamp_to(b.height, min_h, max_h);

  // Positions are physical: the window is kept inside the area as far as its physical size allows.
  const double highest_x = area_x + std::max(area_w - b.width * scale, 0.0);
  const double highest_y = area_y + std::max(area_h - b.height * scale, 0.0);
  b.x = saturating_i32(clamp_to(static_cast<double>(b.x), area_x, highest_x));
  b.y = saturating_i32(clamp_to(static_cast<double>(b.y), area_y, highest_y));
  return working;
}

Bounds read_window_bounds(shell::App& app, std::string_view label) {
  shell::WindowGeometry& geometry = app.host().window_geometry();
  const shell::PhysicalPosition position = geometry.outer_position(label);
  const shell::PhysicalSize size = geometry.inner_size(label);
  const double scale = geometry.scale_factor(label);
  return Bounds{position.x, position.y, size.width / scale, size.height / scale};
}

void restore_window_bounds(shell::App& app, std::string_view label) {
  shell::WindowGeometry& geometry = app.host().window_geometry();
  const shell::WindowSpec* configured = configured_window(app, label);

  // 1. Where the window is now.
  Bounds current;
  try {
    current = read_window_bounds(app, label);
  } catch (const CommandError& e) {
    log::warn(kWindowStateTarget, "could not read initial window bounds: {}", e.message);
    current = configured ? Bounds{0, 0, configured->width, configured->height}
                         : Bounds{0, 0, kFallbackWidth, kFallbackHeight};
  }

  // 2. What was saved; the Db lock is released inside the read, before the window is touched.
  std::optional<Placement> saved;
  try {
    saved = read_saved_placement(app);
  } catch (const CommandError& e) {
    log::warn(kWindowStateTarget, "could not read window placement: {}", e.display());
  }

  // 3-6. Working values, fitted to a monitor, applied.
  Placement working = saved ? *saved : Placement{current, false, false};
  std::optional<std::vector<shell::Monitor>> monitors;
  try {
    monitors = geometry.available_monitors(label);
  } catch (const CommandError& e) {
    log::warn(kWindowStateTarget, "could not restore window placement: {}", e.message);
  }
  if (monitors) {
    const MinimumSize minimum = configured ? MinimumSize{configured->min_width, configured->min_height} : MinimumSize{};
    working = fit_window_placement(working, *monitors, minimum);
    apply_placement(geometry, label, working);
  }

  // 7, 8. The state starts from the fitted values, whatever the window made of them.
  auto state = std::make_shared<MainWindowPlacement>(working);
  app.manage_shared(state);
  app.listen_window(std::string(label), [state](shell::App& a, std::string_view l, const shell::WindowEvent& event) {
    on_main_window_event(a, l, state, event);
  });

  // 9, 10. Only a window that cannot be shown fails the start-up.
  app.host().window_op(label, shell::WindowOp::Show);
  try {
    app.host().window_op(label, shell::WindowOp::Focus);
  } catch (const CommandError& e) {
    log::warn(kWindowStateTarget, "could not focus restored window: {}", e.message);
  }
}

void write_window_placement(shell::App& app, std::string_view label, MainWindowPlacement& state, std::uint64_t generation,
                            PlacementSave save) {
  // 1. The window first, before any lock: a minimized window's bounds are never taken.
  shell::WindowGeometry& geometry = app.host().window_geometry();
  std::optional<Bounds> bounds;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  if (!geometry.is_minimized(label)) {
    const bool is_maximized = geometry.is_maximized(label);
    const bool is_fullscreen = geometry.is_fullscreen(label);
    if (is_maximized || is_fullscreen) {
      fullscreen = is_fullscreen;
      // A fullscreen window says nothing about whether it is maximized underneath.
      if (!is_fullscreen) maximized = is_maximized;
    } else {
      bounds = read_window_bounds(app, label);
      maximized = false;
      fullscreen = false;
    }
  }

  state.placement.with([&](Placement& placement) {
    // Of overlapping saves only the newest request writes, decided under this lock.
    if (state.generation.load() != generation) return;
    if (maximized) placement.maximized = *maximized;
    if (fullscreen) placement.fullscreen = *fullscreen;
    if (bounds && usable_bounds(*bounds)) placement.normal = *bounds;
    const std::string text = settings::window_placement_json_text(placement);
    app.state<db::Db>().with([&](sql::Connection& conn) {
      // Read under Db: a save that waited here while a restore was planned sees the hold the plan set.
      if (save == PlacementSave::Debounced && state.saves_held.load()) return;
      settings::write_window_placement_json(conn, text);
    });
  });
}

void save_window_placement(shell::App& app, std::string_view label, MainWindowPlacement& state) {
  state.exit_saved.store(true);
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  try {
    write_window_placement(app, label, state, generation, PlacementSave::Immediate);
  } catch (const CommandError& e) {
    log::warn(kWindowStateTarget, "could not save window placement on exit: {}", e.display());
  }
}

void spawn_window_placement_save(shell::App& app, std::string_view label, std::shared_ptr<MainWindowPlacement> state) {
  if (state->exit_saved.load()) return;
  state->generation.fetch_add(1);
  // A running thread sees the new generation and waits again.
  if (state->save_pending.exchange(true)) return;
  try {
    std::thread([handle = app.handle(), label = std::string(label), state = std::move(state)] {
      save_window_placement_thread(*handle, label, *state);
    }).detach();
  } catch (const std::system_error&) {
    shell::fatal("failed to spawn thread");
  }
}

void save_window_placement_thread(shell::App& app, std::string_view label, MainWindowPlacement& state) {
  for (;;) {
    const std::uint64_t g = state.generation.load();
    app.clock().sleep_for(kPlacementSaveDelay);
    if (state.exit_saved.load()) return;
    if (state.generation.load() != g) continue;  // still changing
    try {
      write_window_placement(app, label, state, g, PlacementSave::Debounced);
    } catch (const CommandError& e) {
      log::warn(kWindowStateTarget, "could not save window placement: {}", e.display());
    }
    state.save_pending.store(false);
    if (state.generation.load() == g) return;
    // A change arrived during the write: carry on, unless a new thread has taken over meanwhile.
    if (state.save_pending.exchange(true)) return;
  }
}

void hold_window_placement_saves(MainWindowPlacement& state) { state.saves_held.store(true); }

void release_window_placement_saves(shell::App& app, std::string_view label, std::shared_ptr<MainWindowPlacement> state) {
  state->saves_held.store(false);
  spawn_window_placement_save(app, label, std::move(state));
}

void save_main_window_placement_on_exit(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::ExitRequested) return;
  if (!app.has_window(kMainWindowLabel)) return;
  const std::shared_ptr<MainWindowPlacement> state = app.shared_state<MainWindowPlacement>();
  if (!state) return;
  save_window_placement(app, kMainWindowLabel, *state);
}

void on_main_window_event(shell::App& app, std::string_view label, const std::shared_ptr<MainWindowPlacement>& state,
                          const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::Resized:
    case shell::WindowEvent::Kind::Moved:
    case shell::WindowEvent::Kind::FocusChanged:
    case shell::WindowEvent::Kind::ScaleFactorChanged:
      spawn_window_placement_save(app, label, state);
      return;
    case shell::WindowEvent::Kind::CloseRequested:
      save_window_placement(app, label, *state);
      return;
    case shell::WindowEvent::Kind::Destroyed:
    case shell::WindowEvent::Kind::ThemeChanged:
    case shell::WindowEvent::Kind::DragEnter:
    case shell::WindowEvent::Kind::DragOver:
    case shell::WindowEvent::Kind::DragDrop:
    case shell::WindowEvent::Kind::DragLeave:
    case shell::WindowEvent::Kind::Other:
      return;
  }
}

}  // namespace qm::desktop