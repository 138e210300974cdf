// VirtualWindows: windows that exist only as state — the windows of a host without a display (the
// headless host) and the base of the scripted test double. Each window keeps its outer position, inner
// size, scale factor, states, flags, title, theme and size limits; the monitors are a fixed list given at
// construction (the first is the primary one). Changes behave as a window manager would apply them:
// maximising fills the work area of the window's monitor and unmaximising restores the size before it,
// sizes keep to the limits, a window without decorations has its inner frame equal to its outer one.
//
// Every change that a real window would report (move, resize, focus, theme, close request, destruction)
// goes to the event sink as a WindowEvent, after the state lock is released, on the calling thread. All
// members are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/window_controls.h"

namespace qm::shell {

struct VirtualWindow {
  PhysicalPosition outer_position;
  PhysicalSize inner_size{800, 600};
  double scale_factor = 1.0;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  bool devtools_open = false;
  // The editing commands run in the window's page, in order (a virtual page has nothing to edit).
  std::vector<EditCommand> edits;
  std::string title;
  std::optional<Theme> theme;  // none: the system's
  SizeLimits limits;
  // The frame before maximising or going fullscreen, restored afterwards.
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> restore_frame;
};

using WindowEventSink = std::function<void(const std::string& label, const WindowEvent& event)>;

class VirtualWindows : public WindowControls {
 public:
  explicit VirtualWindows(std::vector<Monitor> monitors = {}, Theme system_theme = Theme::Light);

  // The sink of window events; empty: none are reported. Set before the windows are used.
  void set_event_sink(WindowEventSink sink);

  // Adds the window or replaces its state.
  void put(std::string label, VirtualWindow window);
  // The window's state; nullopt when there is none.
  std::optional<VirtualWindow> state(std::string_view label) const;
  bool contains(std::string_view label) const;
  void set_monitors(std::vector<Monitor> monitors);

  // WindowGeometry
  PhysicalPosition outer_position(std::string_view label) override;
  PhysicalSize inner_size(std::string_view label) override;
  double scale_factor(std::string_view label) override;
  bool is_minimized(std::string_view label) override;
  bool is_maximized(std::string_view label) override;
  bool is_fullscreen(std::string_view label) override;
  std::vector<Monitor> available_monitors(std::string_view label) override;
  void set_size(std::string_view label, LogicalSize size) override;
  void set_position(std::string_view label, PhysicalPosition position) override;
  void maximize(std::string_view label) override;
  void set_fullscreen(std::string_view label, bool fullscreen) override;

  // WindowControls
  std::vector<std::string> window_labels() override;
  PhysicalPosition inner_position(std::string_view label) override;
  PhysicalSize outer_size(std::string_view label) override;
  bool flag(std::string_view label, WindowFlag flag) override;
  void set_flag(std::string_view label, WindowFlag flag, bool value) override;
  std::string title(std::string_view label) override;
  void set_title(std::string_view label, std::string_view title) override;
  Theme theme(std::string_view label) override;
  void set_theme(std::string_view label, std::optional<Theme> theme) override;
  std::optional<Monitor> primary_monitor(std::string_view label) override;
  PhysicalPosition cursor_position(std::string_view label) override;
  void act(std::string_view label, WindowAction action) override;
  void start_resize_dragging(std::string_view label, ResizeDirection direction) override;
  void set_size_limits(std::string_view label, const SizeLimits& limits) override;
  SizeLimits size_limits(std::string_view label) override;
  void edit(std::string_view label, EditCommand command) override;

 private:
  using Events = std::vector<std::pair<std::string, WindowEvent>>;
  VirtualWindow& find(std::string_view label);  // under mu_; throws "window not found"
  const Monitor* monitor_of(const VirtualWindow& w) const;
  // Sets the frame and records the move and resize it makes.
  void move_to(const std::string& label, VirtualWindow& w, PhysicalPosition position, PhysicalSize size, Events& out);
  void focus(const std::string& label, Events& out);
  void unfocus(const std::string& label, VirtualWindow& w, Events& out);
  void report(Events events);
  template <class F>
  auto change(std::string_view label, F&& f);
  // One field of a window, copied out under mu_.
  template <class T>
  T read(std::string_view label, T VirtualWindow::*field) {
    std::lock_guard lock(mu_);
    return find(label).*field;
  }

  mutable std::mutex mu_;
  std::map<std::string, VirtualWindow, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  Theme system_theme_;
  WindowEventSink sink_;
};

// The one monitor of the headless host: 1920×1080 at scale 1, its work area 1920×1040 from the top left.
Monitor headless_monitor();

}  // namespace qm::shell
