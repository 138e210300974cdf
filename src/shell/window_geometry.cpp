#include "shell/window_geometry.h"

#include "core/command_error.h"
#include "shell/host.h"

namespace qm::shell {
namespace {

[[noreturn]] void unavailable() { throw map_framework_error("window geometry is not available in this host"); }

class NoWindowGeometry final : public WindowGeometry {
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
};

}  // namespace

WindowGeometry& no_window_geometry() {
  static NoWindowGeometry geometry;
  return geometry;
}

WindowGeometry& Host::window_geometry() { return no_window_geometry(); }

}  // namespace qm::shell
