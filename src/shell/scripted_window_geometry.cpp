/*
 * Plays windows and monitors from memory and records the operations made on them. Each operation
 * takes the mutex and goes through enter(), which logs the call, throws a failure scripted with
 * fail(), and otherwise returns the window to read or change. set_window() and set_monitors()
 * supply the state; calls() and count() read the log back.
 */
#include "shell/scripted_window_geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/command_error.h"

namespace qm::shell {

namespace {

std::string_view op_name(GeometryOp op) {
  switch (op) {
    case GeometryOp::OuterPosition: return "outer_position";
    case GeometryOp::InnerSize: return "inner_size";
    case GeometryOp::ScaleFactor: return "scale_factor";
    case GeometryOp::IsMinimized: return "is_minimized";
    case GeometryOp::IsMaximized: return "is_maximized";
    case GeometryOp::IsFullscreen: return "is_fullscreen";
    case GeometryOp::AvailableMonitors: return "available_monitors";
    case GeometryOp::SetSize: return "set_size";
    case GeometryOp::SetPosition: return "set_position";
    case GeometryOp::Maximize: return "maximize";
    case GeometryOp::SetFullscreen: return "set_fullscreen";
  }
  return "unknown";
}

// Converts a logical length to whole pixels, rounded and clamped to the 32-bit range: 801 at scale
// 1.5 is 1201.5 and gives 1202.
std::uint32_t physical_length(double logical, double scale) {
  const double v = std::round(logical * scale);
  // Written as a negation so that NaN also ends here, along with zero and negative lengths;
  // casting any NaN or negative value to unsigned would be undefined.
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
}

}  // namespace

// The caller must hold mu_, as enter() does not lock and returns a reference into windows_. The
// log line is the operation, the label and any detail, such as "set_fullscreen main true".
ScriptedWindow& ScriptedWindowGeometry::enter(GeometryOp op, std::string_view label, std::string detail) {
  std::string call = fmt::format("{} {}", op_name(op), label);
  if (!detail.empty()) call += " " + detail;
  // Logged before the checks below, so calls that then throw are recorded and counted too.
  calls_.push_back(std::move(call));
  ops_.push_back(op);
  // A scripted failure takes precedence over an unknown label, and stays in force for every window
  // until fail() clears it.
  if (auto f = failures_.find(op); f != failures_.end()) throw map_framework_error(f->second);
  auto it = windows_.find(label);
  if (it == windows_.end()) throw map_framework_error("window not found");
  return it->second;
}

PhysicalPosition ScriptedWindowGeometry::outer_position(std::string_view label) {
  std::lock_guard lock(mu_);
  return enter(GeometryOp::OuterPosition, label).outer_position;
}

PhysicalSize ScriptedWindowGeometry::inner_size(std::string_view label) {
  std::lock_guard lock(mu_);
  return enter(GeometryOp::InnerSize, label).inner_size;
}

double ScriptedWindowGeometry::scale_factor(std::string_view label) {
  std::lock_guard lock(mu_);
  return enter(GeometryOp::ScaleFactor, label).scale_factor;
}

bool ScriptedWindowGeometry::is_minimized(std::string_view label) {
  std::lock_guard lock(mu_);
  return enter(GeometryOp::IsMinimized, label).minimized;
}

bool ScriptedWindowGeometry::is_maximized(std::string_view label) {
  std::lock_guard lock(mu_);
  return enter(GeometryOp::IsMaximized, label).maximized;
}

bool ScriptedWindowGeometry::is_fullscreen(std::string_view label) {
  std::lock_guard lock(mu_);
  return enter(GeometryOp::IsFullscreen, label).fullscreen;
}

std::vector<Monitor> ScriptedWindowGeometry::available_monitors(std::string_view label) {
  std::lock_guard lock(mu_);
  // Called for its log entry and its checks, with the window ignored: the monitor list is one for
  // all windows.
  enter(GeometryOp::AvailableMonitors, label);
  return monitors_;
}

void ScriptedWindowGeometry::set_size(std::string_view label, LogicalSize size) {
  std::lock_guard lock(mu_);
  ScriptedWindow& w = enter(GeometryOp::SetSize, label, fmt::format("{}x{}", size.width, size.height));
  // The window's own scale factor turns the logical size into the physical one that inner_size()
  // reports; a later change of scale does not recompute it.
  w.inner_size = PhysicalSize{physical_length(size.width, w.scale_factor), physical_length(size.height, w.scale_factor)};
}

void ScriptedWindowGeometry::set_position(std::string_view label, PhysicalPosition position) {
  std::lock_guard lock(mu_);
  enter(GeometryOp::SetPosition, label, fmt::format("{},{}", position.x, position.y)).outer_position = position;
}

void ScriptedWindowGeometry::maximize(std::string_view label) {
  std::lock_guard lock(mu_);
  // Only the flag changes; size and position keep their values.
  enter(GeometryOp::Maximize, label).maximized = true;
}

void ScriptedWindowGeometry::set_fullscreen(std::string_view label, bool fullscreen) {
  std::lock_guard lock(mu_);
  enter(GeometryOp::SetFullscreen, label, fullscreen ? "true" : "false").fullscreen = fullscreen;
}

void ScriptedWindowGeometry::set_window(std::string label, ScriptedWindow window) {
  std::lock_guard lock(mu_);
  windows_.insert_or_assign(std::move(label), window);
}

std::optional<ScriptedWindow> ScriptedWindowGeometry::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void ScriptedWindowGeometry::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

// Without a text, the operation works again.
void ScriptedWindowGeometry::fail(GeometryOp op, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  if (text) {
    failures_.insert_or_assign(op, std::move(*text));
  } else {
    failures_.erase(op);
  }
}

std::vector<std::string> ScriptedWindowGeometry::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t ScriptedWindowGeometry::count(GeometryOp op) const {
  std::lock_guard lock(mu_);
  // ops_ grows in step with calls_, so counting needs no parsing of the logged text.
  return static_cast<std::size_t>(std::count(ops_.begin(), ops_.end(), op));
}

}  // namespace qm::shell
