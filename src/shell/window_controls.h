// WindowControls: all that the page's window commands may ask of a window beyond its geometry — the
// inner position and outer size, the state flags (focused, visible, decorated, resizable, …), title and
// theme, the primary monitor and the cursor, the window actions (minimise, close, destroy, the move and
// resize drags, the developer tools), the size limits and the editing commands of its page (what the
// Edit menu's entries do). Positions and sizes are physical pixels,
// limits logical ones. Every call throws CommandError (map_framework_error) when the window does not
// exist or the platform refuses. Thread-safe in the same way as WindowGeometry: hosts carry the calls
// onto their main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window_geometry.h"

namespace qm::shell {

enum class Theme { Light, Dark };

enum class WindowFlag { Focused, Visible, Decorated, Resizable, Maximizable, Minimizable, Closable, Enabled, AlwaysOnTop };

enum class WindowAction {
  Minimize,
  Unminimize,
  Unmaximize,
  Center,
  Close,           // as the user closing it: a close request, which the shell answers with the exit coordination
  Destroy,         // the window goes at once
  StartDragging,   // a move drag with the pointer, as from the window's title bar
  ToggleDevtools,  // the webview's developer tools
};

// The editing commands of a page, run on its focused field or its selection as the Edit menu's entries do.
enum class EditCommand { Copy, Cut, Paste, SelectAll, Undo, Redo };

enum class ResizeDirection { East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West };

// The window's size limits in logical pixels; none: no limit on that side.
struct SizeLimits {
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
};

// A window event as the hosts report it and the window-event listeners see it. Moves, resizes, focus,
// scale and theme changes carry the new values, so that listeners and page listeners can follow the
// window; drags carry the pointer's place in the window (and the dragged paths on enter and drop).
struct WindowEvent {
  enum class Kind {
    Destroyed,
    CloseRequested,
    Resized,             // size: the new inner size
    Moved,               // position: the new outer position
    FocusChanged,        // focused
    ScaleFactorChanged,  // scale_factor, size: the inner size at that scale
    ThemeChanged,        // theme
    DragEnter,           // paths, position
    DragOver,            // position
    DragDrop,            // paths, position
    DragLeave,
    Other,
  };
  Kind kind;
  PhysicalSize size = {};
  PhysicalPosition position = {};
  bool focused = false;
  double scale_factor = 1.0;
  Theme theme = Theme::Light;
  std::vector<std::string> paths = {};
};

class WindowControls : public WindowGeometry {
 public:
  // The labels of the live windows, in label order.
  virtual std::vector<std::string> window_labels() = 0;
  virtual PhysicalPosition inner_position(std::string_view label) = 0;
  virtual PhysicalSize outer_size(std::string_view label) = 0;
  virtual bool flag(std::string_view label, WindowFlag flag) = 0;
  // Visible false hides, true shows; Focused true gives the focus (false is ignored).
  virtual void set_flag(std::string_view label, WindowFlag flag, bool value) = 0;
  virtual std::string title(std::string_view label) = 0;
  virtual void set_title(std::string_view label, std::string_view title) = 0;
  // The window's theme: the one set for it, else the system's.
  virtual Theme theme(std::string_view label) = 0;
  // None: follow the system again.
  virtual void set_theme(std::string_view label, std::optional<Theme> theme) = 0;
  virtual std::optional<Monitor> primary_monitor(std::string_view label) = 0;
  virtual PhysicalPosition cursor_position(std::string_view label) = 0;
  virtual void act(std::string_view label, WindowAction action) = 0;
  virtual void start_resize_dragging(std::string_view label, ResizeDirection direction) = 0;
  virtual void set_size_limits(std::string_view label, const SizeLimits& limits) = 0;
  virtual SizeLimits size_limits(std::string_view label) = 0;
  // Runs the editing command in the window's webview; a command that has nothing to act on (no
  // selection to copy, nothing to undo) does nothing.
  virtual void edit(std::string_view label, EditCommand command) = 0;
};

// The controls of a host that has no windows: every call answers "window geometry is not available in
// this host".
WindowControls& no_window_controls();

}  // namespace qm::shell
