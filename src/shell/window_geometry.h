// WindowGeometry: what the shell can ask of a window's place on the screen and change about it — outer
// position, inner size and scale factor, the minimized/maximized/fullscreen states, the monitors with their
// work areas, and the calls that size, move, maximize and fullscreen the window. Positions and work areas
// are physical pixels of the virtual screen; set_size takes logical pixels. Every call throws CommandError
// (map_framework_error) when the window does not exist or the platform refuses. Thread-safe: hosts marshal
// the calls onto their main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct Monitor {
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  std::string name;            // the platform's name of the output; may be empty
  PhysicalPosition position;   // the whole monitor, work area included
  PhysicalSize size;
};

class WindowGeometry {
 public:
  virtual ~WindowGeometry() = default;

  virtual PhysicalPosition outer_position(std::string_view label) = 0;
  virtual PhysicalSize inner_size(std::string_view label) = 0;
  virtual double scale_factor(std::string_view label) = 0;
  virtual bool is_minimized(std::string_view label) = 0;
  virtual bool is_maximized(std::string_view label) = 0;
  virtual bool is_fullscreen(std::string_view label) = 0;
  virtual std::vector<Monitor> available_monitors(std::string_view label) = 0;

  virtual void set_size(std::string_view label, LogicalSize size) = 0;
  virtual void set_position(std::string_view label, PhysicalPosition position) = 0;
  virtual void maximize(std::string_view label) = 0;
  virtual void set_fullscreen(std::string_view label, bool fullscreen) = 0;
};


}  // namespace qm::shell
