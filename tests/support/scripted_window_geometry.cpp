/*
 * Puts a recording and failing step in front of the virtual windows' geometry calls. Each override
 * passes through enter(), which logs the call and may throw, and then hands over to
 * VirtualWindows, which holds the window state. An injected failure therefore leaves that state
 * untouched, while a call the base rejects is already in the log. The scripting side goes around
 * enter(): set_window() and window() use the base's state directly and are not recorded.
 */
#include "support/scripted_window_geometry.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/command_error.h"

namespace qm::shell {

namespace {

// These names start the lines that calls() returns, so tests that compare those lines depend on
// the exact spelling.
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

}  // namespace

// The lock covers the log and the failure table and is released on return or throw, before the
// base method runs. With several threads, the log order is thus the order of entry, not
// necessarily the order in which changes took effect.
void ScriptedWindowGeometry::enter(GeometryOp op, std::string_view label, std::string detail) {
  std::lock_guard lock(mu_);
  std::string call = fmt::format("{} {}", op_name(op), label);
  if (!detail.empty()) call += " " + detail;
  calls_.push_back(std::move(call));
  ops_.push_back(op);
  // Failures are looked up by operation alone, so one applies to all windows, and it stays in
  // force until fail() clears it.
  if (auto f = failures_.find(op); f != failures_.end()) throw map_framework_error(f->second);
}

PhysicalPosition ScriptedWindowGeometry::outer_position(std::string_view label) {
  enter(GeometryOp::OuterPosition, label);
  return VirtualWindows::outer_position(label);
}

PhysicalSize ScriptedWindowGeometry::inner_size(std::string_view label) {
  enter(GeometryOp::InnerSize, label);
  return VirtualWindows::inner_size(label);
}

double ScriptedWindowGeometry::scale_factor(std::string_view label) {
  enter(GeometryOp::ScaleFactor, label);
  return VirtualWindows::scale_factor(label);
}

bool ScriptedWindowGeometry::is_minimized(std::string_view label) {
  enter(GeometryOp::IsMinimized, label);
  return VirtualWindows::is_minimized(label);
}

bool ScriptedWindowGeometry::is_maximized(std::string_view label) {
  enter(GeometryOp::IsMaximized, label);
  return VirtualWindows::is_maximized(label);
}

bool ScriptedWindowGeometry::is_fullscreen(std::string_view label) {
  enter(GeometryOp::IsFullscreen, label);
  return VirtualWindows::is_fullscreen(label);
}

std::vector<Monitor> ScriptedWindowGeometry::available_monitors(std::string_view label) {
  enter(GeometryOp::AvailableMonitors, label);
  return VirtualWindows::available_monitors(label);
}

void ScriptedWindowGeometry::set_size(std::string_view label, LogicalSize size) {
  // Logs the logical size as requested, before the scale factor is applied: 1200 by 800 at scale 2
  // is logged as 1200x800.
  enter(GeometryOp::SetSize, label, fmt::format("{}x{}", size.width, size.height));
  VirtualWindows::set_size(label, size);
}

void ScriptedWindowGeometry::set_position(std::string_view label, PhysicalPosition position) {
  enter(GeometryOp::SetPosition, label, fmt::format("{},{}", position.x, position.y));
  VirtualWindows::set_position(label, position);
}

void ScriptedWindowGeometry::maximize(std::string_view label) {
  enter(GeometryOp::Maximize, label);
  VirtualWindows::maximize(label);
}

void ScriptedWindowGeometry::set_fullscreen(std::string_view label, bool fullscreen) {
  enter(GeometryOp::SetFullscreen, label, fullscreen ? "true" : "false");
  VirtualWindows::set_fullscreen(label, fullscreen);
}

void ScriptedWindowGeometry::set_window(std::string label, ScriptedWindow window) {
  // Starts from the existing window so that VirtualWindow fields ScriptedWindow does not carry
  // keep their values; an unknown label starts from the defaults.
  VirtualWindow w = state(label).value_or(VirtualWindow{});
  w.outer_position = window.outer_position;
  w.inner_size = window.inner_size;
  w.scale_factor = window.scale_factor;
  w.minimized = window.minimized;
  w.maximized = window.maximized;
  w.fullscreen = window.fullscreen;
  put(std::move(label), std::move(w));
}

std::optional<ScriptedWindow> ScriptedWindowGeometry::window(std::string_view label) const {
  const std::optional<VirtualWindow> w = state(label);
  if (!w) return std::nullopt;
  return ScriptedWindow{w->outer_position, w->inner_size, w->scale_factor, w->minimized, w->maximized, w->fullscreen};
}

void ScriptedWindowGeometry::fail(GeometryOp op, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  if (text) {
    // A second text for the same operation replaces the first.
    failures_.insert_or_assign(op, std::move(*text));
  } else {
    failures_.erase(op);
  }
}

std::vector<std::string> ScriptedWindowGeometry::calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // recording.
  return calls_;
}

std::size_t ScriptedWindowGeometry::count(GeometryOp op) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count(ops_.begin(), ops_.end(), op));
}

}  // namespace qm::shell
