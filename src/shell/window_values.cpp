#include "shell/window_values.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "context/shell_names.h"
#include "json/writer.h"

namespace qm::shell {

namespace {

void write_size(json::Writer& w, PhysicalSize size) {
  w.begin_object();
  w.key("width");
  w.uint64(size.width);
  w.key("height");
  w.uint64(size.height);
  w.end_object();
}

void write_position(json::Writer& w, PhysicalPosition position) {
  w.begin_object();
  w.key("x");
  w.int64(position.x);
  w.key("y");
  w.int64(position.y);
  w.end_object();
}

// The one member of a wrapped value and whether it is logical.
std::pair<const nlohmann::json*, bool> unwrap(const nlohmann::json& value, std::string_view what) {
  if (value.is_object() && value.size() == 1) {
    if (auto it = value.find("Logical"); it != value.end()) return {&*it, true};
    if (auto it = value.find("Physical"); it != value.end()) return {&*it, false};
  }
  throw std::invalid_argument(std::string("expected a ") + std::string(what) +
                              " wrapped as {\"Logical\": …} or {\"Physical\": …}");
}

double number_member(const nlohmann::json& o, const char* key) {
  auto it = o.is_object() ? o.find(key) : o.end();
  if (it == o.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
    throw std::invalid_argument(std::string("expected a finite number \"") + key + "\"");
  }
  return it->get<double>();
}

std::int32_t to_i32(double v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::round(v), lo, hi));
}

}  // namespace

std::string encode_physical_size(PhysicalSize size) {
  std::string out;
  json::Writer w(out);
  write_size(w, size);
  return out;
}

std::string encode_physical_position(PhysicalPosition position) {
  std::string out;
  json::Writer w(out);
  write_position(w, position);
  return out;
}

std::string encode_monitor(const std::optional<Monitor>& monitor) {
  if (!monitor) return "null";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("name");
  if (monitor->name.empty()) {
    w.null();
  } else {
    w.string(monitor->name);
  }
  w.key("scaleFactor");
  w.f64(monitor->scale_factor);
  w.key("position");
  write_position(w, monitor->position);
  w.key("size");
  write_size(w, monitor->size);
  w.key("workArea");
  w.begin_object();
  w.key("position");
  write_position(w, monitor->work_area_position);
  w.key("size");
  write_size(w, monitor->work_area_size);
  w.end_object();
  w.end_object();
  return out;
}

std::string_view theme_name(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

std::optional<Theme> theme_from_name(std::string_view name) {
  if (name == "light") return Theme::Light;
  if (name == "dark") return Theme::Dark;
  return std::nullopt;
}

LogicalSize logical_size_of(const nlohmann::json& value, double scale_factor) {
  const auto [inner, logical] = unwrap(value, "size");
  const double width = number_member(*inner, "width");
  const double height = number_member(*inner, "height");
  if (logical) return LogicalSize{width, height};
  return LogicalSize{width / scale_factor, height / scale_factor};
}

PhysicalPosition physical_position_of(const nlohmann::json& value, double scale_factor) {
  const auto [inner, logical] = unwrap(value, "position");
  const double x = number_member(*inner, "x");
  const double y = number_member(*inner, "y");
  const double factor = logical ? scale_factor : 1.0;
  return PhysicalPosition{to_i32(x * factor), to_i32(y * factor)};
}

std::optional<double> logical_length_of(const nlohmann::json& value, double scale_factor) {
  if (value.is_null()) return std::nullopt;
  const auto [inner, logical] = unwrap(value, "length");
  if (!inner->is_number() || !std::isfinite(inner->get<double>())) throw std::invalid_argument("expected a finite number");
  return logical ? inner->get<double>() : inner->get<double>() / scale_factor;
}

std::optional<PageWindowEvent> page_window_event(const WindowEvent& e) {
  using Kind = WindowEvent::Kind;
  std::string suffix;
  std::string payload;
  json::Writer w(payload);
  switch (e.kind) {
    case Kind::Resized:
      suffix = "resize";
      write_size(w, e.size);
      break;
    case Kind::Moved:
      suffix = "move";
      write_position(w, e.position);
      break;
    case Kind::CloseRequested:
      suffix = "close-requested";
      w.null();
      break;
    case Kind::Destroyed:
      suffix = "destroyed";
      w.null();
      break;
    case Kind::FocusChanged:
      suffix = e.focused ? "focus" : "blur";
      w.null();
      break;
    case Kind::ScaleFactorChanged:
      suffix = "scale-change";
      w.begin_object();
      w.key("scaleFactor");
      w.f64(e.scale_factor);
      w.key("size");
      write_size(w, e.size);
      w.end_object();
      break;
    case Kind::ThemeChanged:
      suffix = "theme-changed";
      w.string(theme_name(e.theme));
      break;
    case Kind::DragEnter:
    case Kind::DragDrop:
      suffix = e.kind == Kind::DragEnter ? "drag-enter" : "drag-drop";
      w.begin_object();
      w.key("paths");
      w.begin_array();
      for (const auto& p : e.paths) w.string(p);
      w.end_array();
      w.key("position");
      write_position(w, e.position);
      w.end_object();
      break;
    case Kind::DragOver:
      suffix = "drag-over";
      w.begin_object();
      w.key("position");
      write_position(w, e.position);
      w.end_object();
      break;
    case Kind::DragLeave:
      suffix = "drag-leave";
      w.null();
      break;
    case Kind::Other:
      return std::nullopt;
  }
  return PageWindowEvent{std::string(context::shell_names::kEventPrefix) + suffix, std::move(payload)};
}

}  // namespace qm::shell
