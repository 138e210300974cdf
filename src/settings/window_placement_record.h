// The stored placement of the main window: the JSON value kept in app_kv under
// "device:main-window-placement", a `Placement` with the window's normal-state `Bounds` and its two
// independent flags. This header owns the two records and their reading from and writing to JSON text;
// what a placement means for a window (sizes that make sense, applying it) is the window-state code's.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.h"

namespace qm::json {
class Reader;
}  // namespace qm::json

namespace qm::settings {

// A window rectangle: an integral, signed position (a window may sit left of or above the primary
// screen) and a floating-point size.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Placement {
  Bounds normal;  // position and size in the normal (restored) state
  bool maximized = false;
  bool fullscreen = false;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// All members required, unknown members ignored, object or array form.
constexpr auto describe_record(json::RecordTag<Bounds>) {
  using namespace qm::json;
  return record<Bounds>("Bounds", Unknown::ignore, member("x", &Bounds::x), member("y", &Bounds::y),
                        member("width", &Bounds::width), member("height", &Bounds::height));
}
constexpr auto describe_record(json::RecordTag<Placement>) {
  using namespace qm::json;
  return record<Placement>("Placement", Unknown::ignore, member("normal", &Placement::normal),
                           member("maximized", &Placement::maximized),
                           member("fullscreen", &Placement::fullscreen));
}

// The stored text, as a whole input (only whitespace may follow). Throws json::DecodeError whose text
// ends with the position ("missing field `fullscreen` at line 1 column 60").
Placement decode_window_placement_json(std::string_view text);
// One `Bounds` at the reader's current position (the `normal` member).
Bounds decode_window_bounds_json(json::Reader& reader);

// {"normal":{"x","y","width","height"},"maximized","fullscreen"}; sizes by the double rule (1280.0).
std::string window_placement_json_text(const Placement& placement);

}  // namespace qm::settings