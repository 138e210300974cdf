// The JSON forms of window values as the page's window commands and the built-in window events carry
// them: plain physical sizes {"width", "height"} and positions {"x", "y"}, wrapped arguments
// {"Logical": …} or {"Physical": …}, monitors {"name", "scaleFactor", "position", "size", "workArea":
// {"position", "size"}}, themes "light" / "dark", and the built-in event of a window event (the shell's
// event prefix and one of "resize", "move", "close-requested", "destroyed", "focus", "blur",
// "scale-change", "theme-changed", "drag-enter", "drag-over", "drag-drop", "drag-leave"). Pure; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "shell/window_controls.h"

namespace qm::shell {

// Plain physical sizes and positions, as the window commands answer them and the window events carry them.
constexpr auto describe_record(json::RecordTag<PhysicalSize>) {
  using namespace qm::json;
  return record<PhysicalSize>("PhysicalSize", Unknown::ignore, member("width", &PhysicalSize::width),
                              member("height", &PhysicalSize::height));
}

constexpr auto describe_record(json::RecordTag<PhysicalPosition>) {
  using namespace qm::json;
  return record<PhysicalPosition>("PhysicalPosition", Unknown::ignore, member("x", &PhysicalPosition::x),
                                  member("y", &PhysicalPosition::y));
}

std::string encode_physical_size(PhysicalSize size);
std::string encode_physical_position(PhysicalPosition position);
std::string encode_monitor(const std::optional<Monitor>& monitor);  // null for none
std::string encode_monitors(const std::vector<Monitor>& monitors);  // a list of monitors
std::string_view theme_name(Theme theme);                          // "light", "dark"
std::optional<Theme> theme_from_name(std::string_view name);       // nothing for another text

// A wrapped size or position argument, turned into the unit the window takes at its scale factor.
// Throws std::invalid_argument with the reason when the value has neither form.
LogicalSize logical_size_of(const nlohmann::json& value, double scale_factor);
PhysicalPosition physical_position_of(const nlohmann::json& value, double scale_factor);
// A size limit {"Logical": n} or {"Physical": n} in logical pixels; null gives none.
std::optional<double> logical_length_of(const nlohmann::json& value, double scale_factor);

// The built-in page event of a window event: its name and JSON payload; nothing for Other.
struct PageWindowEvent {
  std::string name;
  std::string payload;
};
std::optional<PageWindowEvent> page_window_event(const WindowEvent& event);

}  // namespace qm::shell
