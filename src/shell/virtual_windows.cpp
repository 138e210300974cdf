/*
 * Keeps windows as plain records in a map and plays the window manager's part on them. Queries
 * lock mu_, look the label up and return copies. Changes that can raise events run a callback
 * through change(), which alters the state and collects the events under mu_, then unlocks and
 * hands them to the sink; destruction follows the same order by hand. The maximized and fullscreen
 * states share one restore_frame: the frame saved on entering the first of them is put back when
 * the last is left.
 */
#include "shell/virtual_windows.h"

#include <type_traits>
#include <algorithm>
#include <cmath>

#include "core/command_error.h"

namespace qm::shell {

namespace {

// Rounds to the nearest pixel and saturates, because casting a double outside the range of uint32
// is undefined. At scale 1.25 a length of 800 becomes 1000.
std::uint32_t physical_length(double logical, double scale) {
  const double v = std::round(logical * scale);
  // Written as a negation so that NaN, which fails every comparison, also gives 0 along with zero
  // and negative lengths.
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
}

// The right and bottom edges are exclusive, so monitors side by side never both claim a point: one
// at x 0 with width 1920 holds 1919, and its neighbour holds 1920. The sums are made in 64 bits
// because position plus size can exceed 32.
bool contains_point(const Monitor& m, std::int64_t x, std::int64_t y) {
  return x >= m.position.x && x < std::int64_t{m.position.x} + m.size.width && y >= m.position.y &&
         y < std::int64_t{m.position.y} + m.size.height;
}

// A size kept to the window's limits (logical limits at the window's scale).
PhysicalSize limited(PhysicalSize size, const SizeLimits& l, double scale) {
  auto clamp_side = [&](std::uint32_t v, const std::optional<double>& lo, const std::optional<double>& hi) {
    // The minimum is applied after the maximum and so wins when the two conflict: with a maximum
    // of 300 and a minimum of 400, the side becomes 400. An absent limit leaves its side open.
    if (hi && v > physical_length(*hi, scale)) v = physical_length(*hi, scale);
    if (lo && v < physical_length(*lo, scale)) v = physical_length(*lo, scale);
    return v;
  };
  return PhysicalSize{clamp_side(size.width, l.min_width, l.max_width), clamp_side(size.height, l.min_height, l.max_height)};
}

}  // namespace

// The work area is 40 pixels shorter than the monitor, so a maximized window (1040 high) and a
// fullscreen one (1080 high) end up with different frames.
Monitor headless_monitor() {
  Monitor m;
  m.name = "headless";
  m.position = PhysicalPosition{0, 0};
  m.size = PhysicalSize{1920, 1080};
  m.work_area_position = PhysicalPosition{0, 0};
  m.work_area_size = PhysicalSize{1920, 1040};
  m.scale_factor = 1.0;
  return m;
}

VirtualWindows::VirtualWindows(std::vector<Monitor> monitors, Theme system_theme)
    : monitors_(std::move(monitors)), system_theme_(system_theme) {}

void VirtualWindows::set_event_sink(WindowEventSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

// Stores the state as given: no limits are applied, no other window loses focus and no event is
// reported.
void VirtualWindows::put(std::string label, VirtualWindow window) {
  std::lock_guard lock(mu_);
  windows_.insert_or_assign(std::move(label), std::move(window));
}

std::optional<VirtualWindow> VirtualWindows::state(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool VirtualWindows::contains(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

void VirtualWindows::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

// The reference points into windows_, so the caller must hold mu_ for as long as it uses it.
// Queries that need nothing from the window still call this for its exception on an unknown label.
VirtualWindow& VirtualWindows::find(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) throw map_framework_error("window not found");
  return it->second;
}

// The window belongs to the monitor that holds its centre. With a second monitor starting at x
// 1920, a window at x 1800 that is 800 wide has its centre at 2200 and belongs to the second. A
// centre outside all monitors falls back to the first, and null means the list is empty. The
// pointer goes into monitors_, so it must not outlive the lock.
const Monitor* VirtualWindows::monitor_of(const VirtualWindow& w) const {
  if (monitors_.empty()) return nullptr;
  const std::int64_t cx = std::int64_t{w.outer_position.x} + w.inner_size.width / 2;
  const std::int64_t cy = std::int64_t{w.outer_position.y} + w.inner_size.height / 2;
  for (const auto& m : monitors_) {
    if (contains_point(m, cx, cy)) return &m;
  }
  return &monitors_.front();
}

// Does not apply the size limits itself: callers that resize on request pass the size through
// limited() first, while maximizing and fullscreen pass the monitor's frame as it is.
void VirtualWindows::move_to(const std::string& label, VirtualWindow& w, PhysicalPosition position, PhysicalSize size,
                             Events& out) {
  // Both comparisons must come before the assignments below, which overwrite the old frame. An
  // unchanged frame produces no event, and when both parts change the resize is reported before
  // the move.
  const bool moved = position.x != w.outer_position.x || position.y != w.outer_position.y;
  const bool resized = size.width != w.inner_size.width || size.height != w.inner_size.height;
  w.outer_position = position;
  w.inner_size = size;
  if (resized) out.emplace_back(label, WindowEvent{WindowEvent::Kind::Resized, size});
  if (moved) out.emplace_back(label, WindowEvent{WindowEvent::Kind::Moved, {}, position});
}

void VirtualWindows::unfocus(const std::string& label, VirtualWindow& w, Events& out) {
  if (!w.focused) return;
  w.focused = false;
  WindowEvent e{WindowEvent::Kind::FocusChanged};
  e.focused = false;
  out.emplace_back(label, e);
}

// The label must already be a key of windows_, since the lookup below is not checked; change()
// guarantees this by finding the window first. The other windows lose focus before this one gains
// it, so the sink sees the loss first.
void VirtualWindows::focus(const std::string& label, Events& out) {
  for (auto& [other, w] : windows_) {
    if (other != label) unfocus(other, w, out);
  }
  VirtualWindow& w = windows_.find(label)->second;
  if (w.focused) return;
  w.focused = true;
  WindowEvent e{WindowEvent::Kind::FocusChanged};
  e.focused = true;
  out.emplace_back(label, e);
}

// Must be called without mu_ held. The sink is copied under the lock and called outside it, so a
// sink may call back into this object without deadlocking on the non-recursive mutex. By the time
// it runs, another thread may have changed the state again.
void VirtualWindows::report(Events events) {
  WindowEventSink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (!sink) return;
  for (const auto& [label, e] : events) sink(label, e);
}

// Runs f on the window under mu_ and reports what it collected after unlocking. If the label is
// unknown or f throws, the exception leaves before report() and no event goes out. The two
// branches differ because a void result cannot be stored across the unlock.
template <class F>
auto VirtualWindows::change(std::string_view label, F&& f) {
  Events events;
  std::unique_lock lock(mu_);
  VirtualWindow& w = find(label);
  const std::string key(label);
  if constexpr (std::is_void_v<decltype(f(key, w, events))>) {
    f(key, w, events);
    lock.unlock();
    report(std::move(events));
  } else {
    auto result = f(key, w, events);
    lock.unlock();
    report(std::move(events));
    return result;
  }
}

// ---- queries ----

PhysicalPosition VirtualWindows::outer_position(std::string_view label) {
  return read(label, &VirtualWindow::outer_position);
}

PhysicalSize VirtualWindows::inner_size(std::string_view label) {
  return read(label, &VirtualWindow::inner_size);
}

double VirtualWindows::scale_factor(std::string_view label) {
  return read(label, &VirtualWindow::scale_factor);
}

bool VirtualWindows::is_minimized(std::string_view label) {
  return read(label, &VirtualWindow::minimized);
}

bool VirtualWindows::is_maximized(std::string_view label) {
  return read(label, &VirtualWindow::maximized);
}

bool VirtualWindows::is_fullscreen(std::string_view label) {
  return read(label, &VirtualWindow::fullscreen);
}

std::vector<Monitor> VirtualWindows::available_monitors(std::string_view label) {
  std::lock_guard lock(mu_);
  find(label);
  return monitors_;
}

// The labels come out in the sorted order of the map, not in the order the windows were added.
std::vector<std::string> VirtualWindows::window_labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

PhysicalPosition VirtualWindows::inner_position(std::string_view label) {
  // No frame is drawn around a virtual window: its content starts where the window does.
  return outer_position(label);
}

PhysicalSize VirtualWindows::outer_size(std::string_view label) { return inner_size(label); }

bool VirtualWindows::flag(std::string_view label, WindowFlag flag) {
  std::lock_guard lock(mu_);
  const VirtualWindow& w = find(label);
  switch (flag) {
    case WindowFlag::Focused: return w.focused;
    case WindowFlag::Visible: return w.visible;
    case WindowFlag::Decorated: return w.decorated;
    case WindowFlag::Resizable: return w.resizable;
    case WindowFlag::Maximizable: return w.maximizable;
    case WindowFlag::Minimizable: return w.minimizable;
    case WindowFlag::Closable: return w.closable;
    case WindowFlag::Enabled: return w.enabled;
    case WindowFlag::AlwaysOnTop: return w.always_on_top;
  }
  // Reached only for a value that matches none of the cases above.
  return false;
}

std::string VirtualWindows::title(std::string_view label) {
  return read(label, &VirtualWindow::title);
}

Theme VirtualWindows::theme(std::string_view label) {
  std::lock_guard lock(mu_);
  return find(label).theme.value_or(system_theme_);
}

std::optional<Monitor> VirtualWindows::primary_monitor(std::string_view label) {
  std::lock_guard lock(mu_);
  find(label);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

PhysicalPosition VirtualWindows::cursor_position(std::string_view label) {
  std::lock_guard lock(mu_);
  find(label);
  // No pointer moves over a virtual screen; it rests at the origin.
  return PhysicalPosition{0, 0};
}

SizeLimits VirtualWindows::size_limits(std::string_view label) {
  return read(label, &VirtualWindow::limits);
}

// ---- changes ----

void VirtualWindows::set_size(std::string_view label, LogicalSize size) {
  change(label, [&](const std::string& key, VirtualWindow& w, Events& out) {
    // Logical lengths become pixels at the window's own scale before the limits apply. At scale
    // 1.5 a width of 400 becomes 600, and a minimum width of 500 then raises it to 750.
    const PhysicalSize physical{physical_length(size.width, w.scale_factor), physical_length(size.height, w.scale_factor)};
    move_to(key, w, w.outer_position, limited(physical, w.limits, w.scale_factor), out);
  });
}

void VirtualWindows::set_position(std::string_view label, PhysicalPosition position) {
  change(label, [&](const std::string& key, VirtualWindow& w, Events& out) { move_to(key, w, position, w.inner_size, out); });
}

void VirtualWindows::maximize(std::string_view label) {
  change(label, [&](const std::string& key, VirtualWindow& w, Events& out) {
    // A second call must stop here, or it would save the maximized frame as the one to restore.
    if (w.maximized) return;
    w.minimized = false;
    w.maximized = true;
    // Here restore_frame already holds the frame from before fullscreen and must not be
    // overwritten. Leaving fullscreen later sees the maximized state and moves the window to the
    // work area.
    if (w.fullscreen) return;  // the window fills its monitor already
    if (const Monitor* m = monitor_of(w)) {
      w.restore_frame = std::make_pair(w.outer_position, w.inner_size);
      move_to(key, w, m->work_area_position, m->work_area_size, out);
    }
  });
}

void VirtualWindows::set_fullscreen(std::string_view label, bool fullscreen) {
  change(label, [&](const std::string& key, VirtualWindow& w, Events& out) {
    if (w.fullscreen == fullscreen) return;
    w.fullscreen = fullscreen;
    const Monitor* m = monitor_of(w);
    if (fullscreen) {
      // A maximized window keeps the frame saved by maximize(), so that unmaximizing after
      // fullscreen still finds the normal frame.
      if (!w.maximized) w.restore_frame = std::make_pair(w.outer_position, w.inner_size);
      if (m) move_to(key, w, m->position, m->size, out);
    } else if (w.maximized && m) {
      // Back to the maximized frame. restore_frame is left in place because a later Unmaximize
      // needs it.
      move_to(key, w, m->work_area_position, m->work_area_size, out);
    } else if (w.restore_frame) {
      move_to(key, w, w.restore_frame->first, w.restore_frame->second, out);
      w.restore_frame.reset();
    }
  });
}

void VirtualWindows::set_flag(std::string_view label, WindowFlag flag, bool value) {
  change(label, [&](const std::string& key, VirtualWindow& w, Events& out) {
    switch (flag) {
      case WindowFlag::Focused:
        // Focusing a hidden window does nothing, and a minimized one is brought back first. A
        // false value leaves the focus where it is.
        if (value && w.visible) {
          w.minimized = false;
          focus(key, out);
        }
        return;
      case WindowFlag::Visible:
        w.visible = value;
        // A hidden window cannot keep the focus, and no other window receives it in its place.
        if (!value) unfocus(key, w, out);
        return;
      case WindowFlag::Decorated: w.decorated = value; return;
      case WindowFlag::Resizable: w.resizable = value; return;
      case WindowFlag::Maximizable: w.maximizable = value; return;
      case WindowFlag::Minimizable: w.minimizable = value; return;
      case WindowFlag::Closable: w.closable = value; return;
      case WindowFlag::Enabled: w.enabled = value; return;
      case WindowFlag::AlwaysOnTop: w.always_on_top = value; return;
    }
  });
}

void VirtualWindows::set_title(std::string_view label, std::string_view title) {
  change(label, [&](const std::string&, VirtualWindow& w, Events&) { w.title = std::string(title); });
}

void VirtualWindows::set_theme(std::string_view label, std::optional<Theme> theme) {
  change(label, [&](const std::string& key, VirtualWindow& w, Events& out) {
    // Compares the themes in effect, not the stored settings. With a light system theme, going
    // from none to Light reports nothing, while going from none to Dark reports Dark.
    const Theme before = w.theme.value_or(system_theme_);
    w.theme = theme;
    const Theme after = w.theme.value_or(system_theme_);
    if (before != after) {
      WindowEvent e{WindowEvent::Kind::ThemeChanged};
      e.theme = after;
      out.emplace_back(key, e);
    }
  });
}

void VirtualWindows::act(std::string_view label, WindowAction action) {
  // Handled apart from change(), whose callback works on a reference to the entry erased here. The
  // event follows the erasure, so a sink that looks the label up no longer finds this window.
  if (action == WindowAction::Destroy) {
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(label);
      if (it == windows_.end()) throw map_framework_error("window not found");
      windows_.erase(it);
    }
    report({{std::string(label), WindowEvent{WindowEvent::Kind::Destroyed}}});
    return;
  }
  change(label, [&](const std::string& key, VirtualWindow& w, Events& out) {
    switch (action) {
      case WindowAction::Minimize:
        w.minimized = true;
        unfocus(key, w, out);
        return;
      case WindowAction::Unminimize:
        w.minimized = false;
        return;
      case WindowAction::Unmaximize:
        if (!w.maximized) return;
        w.maximized = false;
        // While fullscreen the frame stays as it is and restore_frame is kept; set_fullscreen()
        // restores it on leaving.
        if (!w.fullscreen && w.restore_frame) {
          move_to(key, w, w.restore_frame->first, w.restore_frame->second, out);
          w.restore_frame.reset();
        }
        return;
      case WindowAction::Center:
        if (const Monitor* m = monitor_of(w)) {
          // Widened to signed 64 bits so that a window larger than the work area gets a negative
          // offset instead of wrapping. In a 1920×1040 area at the origin, an 800×600 window lands
          // at 560, 220, and a 2000 wide one at x -40.
          const auto x = m->work_area_position.x + (std::int64_t{m->work_area_size.width} - w.inner_size.width) / 2;
          const auto y = m->work_area_position.y + (std::int64_t{m->work_area_size.height} - w.inner_size.height) / 2;
          move_to(key, w, PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}, w.inner_size, out);
        }
        return;
      case WindowAction::Close:
        // Only the request is reported: the window stays in the map until a Destroy action.
        out.emplace_back(key, WindowEvent{WindowEvent::Kind::CloseRequested});
        return;
      case WindowAction::StartDragging:
        // No pointer is held over a virtual window: the drag ends where it began.
        return;
      case WindowAction::ToggleDevtools:
        w.devtools_open = !w.devtools_open;
        return;
      // Never reached, since Destroy returns before the switch.
      case WindowAction::Destroy:
        return;
    }
  });
}

void VirtualWindows::start_resize_dragging(std::string_view label, ResizeDirection) {
  // As with a move drag: without a pointer the drag ends at once.
  std::lock_guard lock(mu_);
  find(label);
}

void VirtualWindows::set_size_limits(std::string_view label, const SizeLimits& limits) {
  change(label, [&](const std::string& key, VirtualWindow& w, Events& out) {
    w.limits = limits;
    // New limits act on the current size at once: at scale 1, an 800 wide window given a maximum
    // of 640 shrinks to 640 and reports a resize.
    move_to(key, w, w.outer_position, limited(w.inner_size, w.limits, w.scale_factor), out);
  });
}

void VirtualWindows::edit(std::string_view label, EditCommand command) {
  std::lock_guard lock(mu_);
  find(label).edits.push_back(command);
}

}  // namespace qm::shell
