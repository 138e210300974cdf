// ScriptedWindowGeometry: the test double of the window controls. It is a set of virtual windows
// (virtual_windows.h) whose geometry the test scripts (position, inner size, scale factor, the three
// window states) with one list of monitors (none at first); the geometry calls are answered from that
// state, applied to it, recorded in order and can be failed on purpose. A window that was never added
// answers "window not found". It reports no window events. All members are thread-safe, so a save
// thread may query it while the test scripts it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/virtual_windows.h"

namespace qm::shell {

enum class GeometryOp {
  OuterPosition,
  InnerSize,
  ScaleFactor,
  IsMinimized,
  IsMaximized,
  IsFullscreen,
  AvailableMonitors,
  SetSize,
  SetPosition,
  Maximize,
  SetFullscreen,
};

struct ScriptedWindow {
  PhysicalPosition outer_position;
  PhysicalSize inner_size{800, 600};
  double scale_factor = 1.0;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};

class ScriptedWindowGeometry final : public VirtualWindows {
 public:
  PhysicalPosition outer_position(std::string_view label) override;
  PhysicalSize inner_size(std::string_view label) override;
  double scale_factor(std::string_view label) override;
  bool is_minimized(std::string_view label) override;
  bool is_maximized(std::string_view label) override;
  bool is_fullscreen(std::string_view label) override;
  std::vector<Monitor> available_monitors(std::string_view label) override;

  // set_size stores the logical size times the scale factor, rounded, as the inner size; set_position
  // moves the outer frame; maximize and set_fullscreen change the flags (and, where a monitor is
  // scripted, the frame, as virtual windows do).
  void set_size(std::string_view label, LogicalSize size) override;
  void set_position(std::string_view label, PhysicalPosition position) override;
  void maximize(std::string_view label) override;
  void set_fullscreen(std::string_view label, bool fullscreen) override;

  // ---- scripting ----
  // Adds the window, or replaces its state.
  void set_window(std::string label, ScriptedWindow window);
  // The window's state now; nullopt when it was never added.
  std::optional<ScriptedWindow> window(std::string_view label) const;
  // From now on `op` throws CommandError (map_framework_error) with `text`; nullopt lets it succeed again.
  void fail(GeometryOp op, std::optional<std::string> text);

  // Every call so far, failed ones included, in order: "outer_position main", "set_size main 1200x800",
  // "set_position main -10,20", "maximize main", "set_fullscreen main true" and so on.
  std::vector<std::string> calls() const;
  // How many calls of `op` were made.
  std::size_t count(GeometryOp op) const;

 private:
  // Records the call and throws an injected failure.
  void enter(GeometryOp op, std::string_view label, std::string detail = {});

  mutable std::mutex mu_;
  std::map<GeometryOp, std::string> failures_;
  std::vector<std::string> calls_;
  std::vector<GeometryOp> ops_;
};

}  // namespace qm::shell
