/*
 * Converts window values between the shell's structs and the JSON that pages exchange with it.
 * Outgoing values are copied into small reply and payload structs whose describe_record overloads
 * give the member names, and the JSON encoder turns those into text. Incoming arguments go through
 * unwrap, which tells logical from physical units, then through number checks, and are scaled
 * last. Bad input is reported as std::invalid_argument, and no state is kept between calls.
 */
#include "shell/window_values.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "context/shell_names.h"
#include "json/encode.h"

namespace qm::shell {

namespace {

// A monitor as the page sees it: an unnamed output has the name null, the work area is a member of its own.
struct WorkAreaReply {
  PhysicalPosition position;
  PhysicalSize size;
};

// The overload is picked by the type inside RecordTag, so each struct that is encoded needs one; a
// member left out of the list does not reach the page.
constexpr auto describe_record(json::RecordTag<WorkAreaReply>) {
  using namespace qm::json;
  return record<WorkAreaReply>("WorkArea", Unknown::ignore, member("position", &WorkAreaReply::position),
                               member("size", &WorkAreaReply::size));
}

struct MonitorReply {
  // A view into the Monitor the reply was made from, not a copy: the reply must be encoded while
  // that Monitor is alive.
  std::optional<std::string_view> name;
  double scale_factor = 1.0;
  PhysicalPosition position;
  PhysicalSize size;
  WorkAreaReply work_area;
};

constexpr auto describe_record(json::RecordTag<MonitorReply>) {
  using namespace qm::json;
  using M = MonitorReply;
  return record<M>("Monitor", Unknown::ignore, member("name", &M::name), member("scaleFactor", &M::scale_factor),
                   member("position", &M::position), member("size", &M::size), member("workArea", &M::work_area));
}

// Takes a reference because the returned name points into m; an empty name becomes nullopt, which
// the page sees as null.
MonitorReply monitor_reply(const Monitor& m) {
  return {m.name.empty() ? std::nullopt : std::optional<std::string_view>(m.name), m.scale_factor, m.position, m.size,
          WorkAreaReply{m.work_area_position, m.work_area_size}};
}

// The payloads of the window events that carry more than one value.
struct ScaleChangePayload {
  double scale_factor = 1.0;
  PhysicalSize size;
};

constexpr auto describe_record(json::RecordTag<ScaleChangePayload>) {
  using namespace qm::json;
  return record<ScaleChangePayload>("ScaleChange", Unknown::ignore,
                                    member("scaleFactor", &ScaleChangePayload::scale_factor),
                                    member("size", &ScaleChangePayload::size));
}

struct DragPayload {
  std::vector<std::string> paths;
  PhysicalPosition position;
};

constexpr auto describe_record(json::RecordTag<DragPayload>) {
  using namespace qm::json;
  return record<DragPayload>("Drag", Unknown::ignore, member("paths", &DragPayload::paths),
                             member("position", &DragPayload::position));
}

struct DragOverPayload {
  PhysicalPosition position;
};

constexpr auto describe_record(json::RecordTag<DragOverPayload>) {
  using namespace qm::json;
  return record<DragOverPayload>("DragOver", Unknown::ignore, member("position", &DragOverPayload::position));
}

// The one member of a wrapped value and whether it is logical.
std::pair<const nlohmann::json*, bool> unwrap(const nlohmann::json& value, std::string_view what) {
  // Exactly one member is accepted, so an object with both "Logical" and "Physical" is refused as
  // ambiguous. The returned pointer refers into value and lives only as long as it does.
  if (value.is_object() && value.size() == 1) {
    if (auto it = value.find("Logical"); it != value.end()) return {&*it, true};
    if (auto it = value.find("Physical"); it != value.end()) return {&*it, false};
  }
  throw std::invalid_argument(std::string("expected a ") + std::string(what) +
                              " wrapped as {\"Logical\": …} or {\"Physical\": …}");
}

double number_member(const nlohmann::json& o, const char* key) {
  // A value that is not an object takes the end iterator, so it fails with the same message as a
  // missing key.
  auto it = o.is_object() ? o.find(key) : o.end();
  // The order matters: the iterator is read only once it is known to point at a member, and
  // converted only once that is a number.
  if (it == o.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
    throw std::invalid_argument(std::string("expected a finite number \"") + key + "\"");
  }
  return it->get<double>();
}

std::int32_t to_i32(double v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  // Rounds halves away from zero (10.5 gives 11, -10.5 gives -11), then clamps before the cast,
  // since converting an out-of-range double to an integer is undefined. 3000000000 becomes
  // 2147483647.
  return static_cast<std::int32_t>(std::clamp(std::round(v), lo, hi));
}

}  // namespace

std::string encode_physical_size(PhysicalSize size) { return json::encode_json_text(size); }

std::string encode_physical_position(PhysicalPosition position) { return json::encode_json_text(position); }

std::string encode_monitor(const std::optional<Monitor>& monitor) {
  if (!monitor) return "null";
  return json::encode_json_text(monitor_reply(*monitor));
}

std::string encode_monitors(const std::vector<Monitor>& monitors) {
  std::vector<MonitorReply> replies;
  replies.reserve(monitors.size());
  // The loop variable must stay a reference: with a copy, each reply's name would point into a
  // Monitor that is gone before the encoding below.
  for (const Monitor& m : monitors) replies.push_back(monitor_reply(m));
  return json::encode_json_text(replies);
}

std::string_view theme_name(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

// The match is exact and case-sensitive, so "Dark" gives nullopt.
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
  // Physical pixels are divided by the scale and not rounded: 1200 by 900 at scale 1.5 gives 800
  // by 600. scale_factor must not be zero.
  return LogicalSize{width / scale_factor, height / scale_factor};
}

PhysicalPosition physical_position_of(const nlohmann::json& value, double scale_factor) {
  const auto [inner, logical] = unwrap(value, "position");
  const double x = number_member(*inner, "x");
  const double y = number_member(*inner, "y");
  // Only logical positions are scaled; both kinds are rounded to whole pixels. Logical x 100.5 at
  // scale 1.5 is 150.75 and gives 151, while physical 100.5 gives 101.
  const double factor = logical ? scale_factor : 1.0;
  return PhysicalPosition{to_i32(x * factor), to_i32(y * factor)};
}

std::optional<double> logical_length_of(const nlohmann::json& value, double scale_factor) {
  // Tested before unwrap, which would throw for null.
  if (value.is_null()) return std::nullopt;
  const auto [inner, logical] = unwrap(value, "length");
  if (!inner->is_number() || !std::isfinite(inner->get<double>())) throw std::invalid_argument("expected a finite number");
  // {"Physical": 300} at scale 2 gives 150; {"Logical": 300} stays 300 at any scale.
  return logical ? inner->get<double>() : inner->get<double>() / scale_factor;
}

std::optional<PageWindowEvent> page_window_event(const WindowEvent& e) {
  using Kind = WindowEvent::Kind;
  std::string suffix;
  // JSON text, not an absent value: events without data keep it, so the payload is valid JSON for
  // each kind.
  std::string payload = "null";
  switch (e.kind) {
    case Kind::Resized:
      suffix = "resize";
      payload = json::encode_json_text(e.size);
      break;
    case Kind::Moved:
      suffix = "move";
      payload = json::encode_json_text(e.position);
      break;
    case Kind::CloseRequested:
      suffix = "close-requested";
      break;
    case Kind::Destroyed:
      suffix = "destroyed";
      break;
    case Kind::FocusChanged:
      // The new state is carried by the event name alone, and the payload stays null.
      suffix = e.focused ? "focus" : "blur";
      break;
    case Kind::ScaleFactorChanged:
      suffix = "scale-change";
      payload = json::encode_json_text(ScaleChangePayload{e.scale_factor, e.size});
      break;
    case Kind::ThemeChanged:
      suffix = "theme-changed";
      // Encoded as a JSON string, so the payload includes the quotes, as in "dark".
      payload = json::encode_json_text(theme_name(e.theme));
      break;
    case Kind::DragEnter:
    case Kind::DragDrop:
      suffix = e.kind == Kind::DragEnter ? "drag-enter" : "drag-drop";
      payload = json::encode_json_text(DragPayload{e.paths, e.position});
      break;
    case Kind::DragOver:
      suffix = "drag-over";
      payload = json::encode_json_text(DragOverPayload{e.position});
      break;
    case Kind::DragLeave:
      suffix = "drag-leave";
      break;
    case Kind::Other:
      // Leaves before a name is built, so no event with a bare prefix can come out.
      return std::nullopt;
  }
  return PageWindowEvent{std::string(context::shell_names::kEventPrefix) + suffix, std::move(payload)};
}

}  // namespace qm::shell
