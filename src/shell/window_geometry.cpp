#include "shell/window_geometry.h"

#include "core/command_error.h"
#include "shell/host.h"
#include "shell/window_controls.h"

namespace qm::shell {
namespace {

// Being noreturn lets the overrides below that return a value end without a return statement.
[[noreturn]] void unavailable() { throw map_framework_error("window geometry is not available in this host"); }

// Every pure virtual of WindowGeometry and WindowControls needs an override here, or the static
// object below no longer compiles.
class NoWindowControls final : public WindowControls {
 public:
  PhysicalPosition outer_position(std::string_view) override { unavailable(); }
  PhysicalSize inner_size(std::string_view) override { unavailable(); }
  double scale_factor(std::string_view) override { unavailable(); }
  bool is_minimized(std::string_view) override { unavailable(); }
  bool is_maximized(std::string_view) override { unavailable(); }
  bool is_fullscreen(std::string_view) override { unavailable(); }
  std::vector<Monitor> available_monitors(std::string_view) override { unavailable(); }
  void set_size(std::string_view, LogicalSize) override { unavailable(); }
  void set_position(std::string_view, PhysicalPosition) override { unavailable(); }
  void maximize(std::string_view) override { unavailable(); }
  void set_fullscreen(std::string_view, bool) override { unavailable(); }

  std::vector<std::string> window_labels() override { unavailable(); }
  PhysicalPosition inner_position(std::string_view) override { unavailable(); }
  PhysicalSize outer_size(std::string_view) override { unavailable(); }
  bool flag(std::string_view, WindowFlag) override { unavailable(); }
  void set_flag(std::string_view, WindowFlag, bool) override { unavailable(); }
  std::string title(std::string_view) override { unavailable(); }
  void set_title(std::string_view, std::string_view) override { unavailable(); }
  Theme theme(std::string_view) override { unavailable(); }
  void set_theme(std::string_view, std::optional<Theme>) override { unavailable(); }
  std::optional<Monitor> primary_monitor(std::string_view) override { unavailable(); }
  PhysicalPosition cursor_position(std::string_view) override { unavailable(); }
  void act(std::string_view, WindowAction) override { unavailable(); }
  void start_resize_dragging(std::string_view, ResizeDirection) override { unavailable(); }
  void set_size_limits(std::string_view, const SizeLimits&) override { unavailable(); }
  SizeLimits size_limits(std::string_view) override { unavailable(); }
  void edit(std::string_view, EditCommand) override { unavailable(); }
};

}  // namespace

WindowControls& no_window_controls() {
  // Built on the first call, which C++ guarantees happens once even when threads race; the
  // reference stays valid until static objects are destroyed at exit.
  static NoWindowControls controls;
  return controls;
}

// Callers get a reference, not a pointer to test for null: they learn that there are no windows
// from the error of their first call.
WindowControls& Host::window_controls() { return no_window_controls(); }

}  // namespace qm::shell
