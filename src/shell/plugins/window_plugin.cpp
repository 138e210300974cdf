/*
 * Builds the window and webview commands over the host's WindowControls. Most commands find their
 * window by the "label" argument, while those for monitors and the cursor use the calling window.
 * Small builders cover the shapes that repeat, and the remaining commands decode their own
 * arguments. Wrapped sizes and positions are converted with the scale factor of the window they
 * are meant for, and a value of the wrong form becomes an argument error before anything is
 * changed. The commands keep no state: they ask the app for the controls at each call.
 */
#include "shell/plugins/window_plugin.h"

#include <cmath>
#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

#include "json/command_args.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/ok_encoded.h"
#include "shell/window_values.h"

namespace qm::shell {
namespace {

// Fetched at each call and never stored, since the controls belong to the host.
WindowControls& controls(App& app) { return app.host().window_controls(); }

std::string label_arg(const InvokeRequest& request) {
  return json::CommandArgs(request.cmd, request.body).required<std::string>("label");
}

// The argument "value" as a raw JSON value (null when absent).
nlohmann::json value_arg(const InvokeRequest& request) {
  return json::CommandArgs(request.cmd, request.body).optional<nlohmann::json>("value").value_or(nullptr);
}

// Decodes a wrapped value; a value of neither form is an argument error of "value".
template <class F>
auto decode_value(const InvokeRequest& request, F&& decode) {
  // The decoders know only JSON and throw std::invalid_argument; here the error gets the command
  // and the argument name. Other exceptions pass through unchanged.
  try {
    return decode(value_arg(request));
  } catch (const std::invalid_argument& e) {
    throw json::InvalidArgs("value", request.cmd, e.what());
  }
}

// A webview as the page sees it: the window holding it and its own label (every window holds one webview of
// its own label).
struct WebviewReply {
  // Both members are views, so the labels they point to must live until the reply is encoded.
  std::string_view window_label;
  std::string_view label;
};

// Fixes the names the page sees: a window "main" is written with "windowLabel" and "label" both
// "main".
constexpr auto describe_record(json::RecordTag<WebviewReply>) {
  using namespace qm::json;
  return record<WebviewReply>("Webview", Unknown::ignore, member("windowLabel", &WebviewReply::window_label),
                              member("label", &WebviewReply::label));
}

// The monitor holding the window's centre, else the first.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, std::int64_t x, std::int64_t y, bool fallback) {
  for (const auto& m : monitors) {
    // The left and top edges belong to a monitor, the right and bottom edges do not, so monitors
    // side by side never both claim a point: with two of width 1920, x = 1920 lies on the second.
    // The sums are made in 64 bits so that a position plus a size cannot overflow. Where monitors
    // overlap, the first in the list wins.
    if (x >= m.position.x && x < std::int64_t{m.position.x} + m.size.width && y >= m.position.y &&
        y < std::int64_t{m.position.y} + m.size.height) {
      return m;
    }
  }
  // Without the fallback, a point outside every monitor gives none; an empty list gives none in
  // either case.
  if (fallback && !monitors.empty()) return monitors.front();
  return std::nullopt;
}

using LabelQuery = Reply (*)(WindowControls& c, const std::string& label);

// For commands that need nothing but a label, including some that act rather than ask. The query
// is a plain function pointer, so the lambdas given to it cannot capture; a command that needs a
// captured value has to be built another way.
PluginCommand label_query(std::string name, LabelQuery query) {
  return inline_plugin_command(std::move(name), [query](App& app, const InvokeRequest& request) -> Reply {
    return query(controls(app), label_arg(request));
  });
}

// Reads one WindowFlag of the named window. The flag is bound when the list is built, so a new
// flag query is one more line in the list.
PluginCommand flag_query(std::string name, WindowFlag flag) {
  return inline_plugin_command(std::move(name), [flag](App& app, const InvokeRequest& request) -> Reply {
    return ok_bool(controls(app).flag(label_arg(request), flag));
  });
}

// The counterpart of flag_query. Label and value are both decoded before set_flag runs, so a bad
// call changes nothing.
PluginCommand flag_setter(std::string name, WindowFlag flag) {
  return inline_plugin_command(std::move(name), [flag](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto label = args.required<std::string>("label");
    controls(app).set_flag(label, flag, args.required<bool>("value"));
    return ok_null();
  });
}

// For commands that are one WindowAction on the named window, with no further argument and a null
// answer.
PluginCommand action(std::string name, WindowAction what) {
  return inline_plugin_command(std::move(name), [what](App& app, const InvokeRequest& request) -> Reply {
    controls(app).act(label_arg(request), what);
    return ok_null();
  });
}

// A setter of something this platform does not have: the window must exist, nothing changes.
PluginCommand without_effect(std::string name) {
  return inline_plugin_command(std::move(name), [](App& app, const InvokeRequest& request) -> Reply {
    controls(app).title(label_arg(request));  // throws for a window that does not exist
    return ok_null();
  });
}

// Decides by the state at the time of the call. Maximising is a method of its own on the controls
// and not a WindowAction, which is also why the command "maximize" is not built with action().
void toggle_maximize(WindowControls& c, const std::string& label) {
  if (c.is_maximized(label)) {
    c.act(label, WindowAction::Unmaximize);
  } else {
    c.maximize(label);
  }
}

// Names must match exactly, case included: "NorthEast" is found, "northeast" gives none, which the
// caller reports as an argument error.
std::optional<ResizeDirection> resize_direction(std::string_view name) {
  static constexpr std::pair<std::string_view, ResizeDirection> kNames[] = {
      {"East", ResizeDirection::East},           {"North", ResizeDirection::North},
      {"NorthEast", ResizeDirection::NorthEast}, {"NorthWest", ResizeDirection::NorthWest},
      {"South", ResizeDirection::South},         {"SouthEast", ResizeDirection::SouthEast},
      {"SouthWest", ResizeDirection::SouthWest}, {"West", ResizeDirection::West}};
  for (const auto& [n, d] : kNames) {
    if (n == name) return d;
  }
  return std::nullopt;
}

}  // namespace

std::vector<PluginCommand> window_plugin_commands() {
  std::vector<PluginCommand> out;

  // ---- queries ----
  out.push_back(inline_plugin_command("get_all_windows", [](App& app, const InvokeRequest&) -> Reply {
    return ok_encoded(controls(app).window_labels());
  }));
  out.push_back(label_query("scale_factor", [](WindowControls& c, const std::string& l) -> Reply {
    return ok_encoded(c.scale_factor(l));
  }));
  out.push_back(label_query("inner_position", [](WindowControls& c, const std::string& l) -> Reply {
    // The encode functions return finished JSON text, so it is wrapped as it is and not encoded a
    // second time.
    return OkJson{encode_physical_position(c.inner_position(l))};
  }));
  out.push_back(label_query("outer_position", [](WindowControls& c, const std::string& l) -> Reply {
    return OkJson{encode_physical_position(c.outer_position(l))};
  }));
  out.push_back(label_query("inner_size", [](WindowControls& c, const std::string& l) -> Reply {
    return OkJson{encode_physical_size(c.inner_size(l))};
  }));
  out.push_back(label_query("outer_size", [](WindowControls& c, const std::string& l) -> Reply {
    return OkJson{encode_physical_size(c.outer_size(l))};
  }));
  out.push_back(label_query("is_fullscreen", [](WindowControls& c, const std::string& l) -> Reply {
    return ok_bool(c.is_fullscreen(l));
  }));
  out.push_back(label_query("is_minimized", [](WindowControls& c, const std::string& l) -> Reply {
    return ok_bool(c.is_minimized(l));
  }));
  out.push_back(label_query("is_maximized", [](WindowControls& c, const std::string& l) -> Reply {
    return ok_bool(c.is_maximized(l));
  }));
  out.push_back(flag_query("is_focused", WindowFlag::Focused));
  out.push_back(flag_query("is_decorated", WindowFlag::Decorated));
  out.push_back(flag_query("is_resizable", WindowFlag::Resizable));
  out.push_back(flag_query("is_maximizable", WindowFlag::Maximizable));
  out.push_back(flag_query("is_minimizable", WindowFlag::Minimizable));
  out.push_back(flag_query("is_closable", WindowFlag::Closable));
  out.push_back(flag_query("is_visible", WindowFlag::Visible));
  out.push_back(flag_query("is_enabled", WindowFlag::Enabled));
  out.push_back(flag_query("is_always_on_top", WindowFlag::AlwaysOnTop));
  out.push_back(label_query("title", [](WindowControls& c, const std::string& l) -> Reply { return ok_text(c.title(l)); }));
  out.push_back(label_query("theme", [](WindowControls& c, const std::string& l) -> Reply {
    return ok_text(theme_name(c.theme(l)));
  }));
  // Names of mobile platforms' scenes and activities: a desktop window has none.
  for (const char* name : {"activity_name", "scene_identifier"}) {
    out.push_back(label_query(name, [](WindowControls& c, const std::string& l) -> Reply {
      // Called only because it throws for a window that does not exist; the title itself is
      // dropped.
      c.title(l);
      return ok_null();
    }));
  }

  // ---- monitors and the cursor, of the calling window ----
  out.push_back(inline_plugin_command("available_monitors", [](App& app, const InvokeRequest& request) -> Reply {
    // Asked for the window the call came from; no label argument is read.
    return OkJson{encode_monitors(controls(app).available_monitors(request.window))};
  }));
  out.push_back(inline_plugin_command("primary_monitor", [](App& app, const InvokeRequest& request) -> Reply {
    return OkJson{encode_monitor(controls(app).primary_monitor(request.window))};
  }));
  out.push_back(inline_plugin_command("current_monitor", [](App& app, const InvokeRequest& request) -> Reply {
    WindowControls& c = controls(app);
    // The centre decides, measured with the frame included: a window at x = 1800 that is 400 wide
    // has its centre at 2000, so with two monitors of width 1920 side by side it is on the second,
    // although its left edge is on the first. If the centre is outside every monitor, the first
    // one is answered.
    const PhysicalPosition p = c.outer_position(request.window);
    const PhysicalSize s = c.outer_size(request.window);
    return OkJson{encode_monitor(monitor_at(c.available_monitors(request.window), std::int64_t{p.x} + s.width / 2,
                                            std::int64_t{p.y} + s.height / 2, true))};
  }));
  out.push_back(inline_plugin_command("monitor_from_point", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto x = args.required<double>("x");
    const auto y = args.required<double>("y");
    // Rounds down instead of toward zero, so that x = -0.5 becomes -1 and falls on a monitor left
    // of the origin, not on the one that starts at 0. A point on no monitor stays without one,
    // since the page asked about that very point.
    return OkJson{encode_monitor(monitor_at(controls(app).available_monitors(request.window),
                                            static_cast<std::int64_t>(std::floor(x)),
                                            static_cast<std::int64_t>(std::floor(y)), false))};
  }));
  out.push_back(inline_plugin_command("cursor_position", [](App& app, const InvokeRequest& request) -> Reply {
    return OkJson{encode_physical_position(controls(app).cursor_position(request.window))};
  }));

  // ---- actions ----
  out.push_back(action("center", WindowAction::Center));
  out.push_back(action("unmaximize", WindowAction::Unmaximize));
  out.push_back(action("minimize", WindowAction::Minimize));
  out.push_back(action("unminimize", WindowAction::Unminimize));
  out.push_back(action("close", WindowAction::Close));
  out.push_back(action("destroy", WindowAction::Destroy));
  out.push_back(action("start_dragging", WindowAction::StartDragging));
  out.push_back(label_query("maximize", [](WindowControls& c, const std::string& l) -> Reply {
    c.maximize(l);
    return ok_null();
  }));
  out.push_back(label_query("toggle_maximize", [](WindowControls& c, const std::string& l) -> Reply {
    toggle_maximize(c, l);
    return ok_null();
  }));
  // The title bar's double click: only a window that may be maximised and resized changes.
  out.push_back(label_query("internal_toggle_maximize", [](WindowControls& c, const std::string& l) -> Reply {
    // Both flags are needed. Otherwise the window stays as it is and the answer is still null, not
    // an error.
    if (c.flag(l, WindowFlag::Maximizable) && c.flag(l, WindowFlag::Resizable)) toggle_maximize(c, l);
    return ok_null();
  }));
  out.push_back(label_query("show", [](WindowControls& c, const std::string& l) -> Reply {
    // Showing and hiding are the two values of one flag, the same one that "is_visible" reads.
    c.set_flag(l, WindowFlag::Visible, true);
    return ok_null();
  }));
  out.push_back(label_query("hide", [](WindowControls& c, const std::string& l) -> Reply {
    c.set_flag(l, WindowFlag::Visible, false);
    return ok_null();
  }));
  out.push_back(label_query("set_focus", [](WindowControls& c, const std::string& l) -> Reply {
    c.set_flag(l, WindowFlag::Focused, true);
    return ok_null();
  }));

  // ---- setters ----
  out.push_back(inline_plugin_command("set_fullscreen", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    // Full screen has its own methods on the controls and is not a WindowFlag, so flag_setter
    // cannot build this command.
    controls(app).set_fullscreen(args.required<std::string>("label"), args.required<bool>("value"));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("start_resize_dragging", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto label = args.required<std::string>("label");
    const auto name = args.required<std::string>("value");
    const auto direction = resize_direction(name);
    // An unknown name is refused here, before a drag is started.
    if (!direction) throw json::InvalidArgs("value", request.cmd, fmt::format("unknown resize direction `{}`", name));
    controls(app).start_resize_dragging(label, *direction);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_size", [](App& app, const InvokeRequest& request) -> Reply {
    WindowControls& c = controls(app);
    const auto label = label_arg(request);
    // The scale must come from the window being sized, since windows can be on monitors with
    // different scales. Asking for it comes before the value is decoded, because the conversion
    // needs it.
    const double scale = c.scale_factor(label);
    c.set_size(label, decode_value(request, [&](const nlohmann::json& v) { return logical_size_of(v, scale); }));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_position", [](App& app, const InvokeRequest& request) -> Reply {
    WindowControls& c = controls(app);
    const auto label = label_arg(request);
    const double scale = c.scale_factor(label);
    // Positions are set in physical pixels, whereas sizes are set in logical ones, hence the
    // different converter: at scale 2 a logical 100 is a physical 200.
    c.set_position(label, decode_value(request, [&](const nlohmann::json& v) { return physical_position_of(v, scale); }));
    return ok_null();
  }));
  // Makes both commands from one body. The lambda captures the flag by value because it outlives
  // the loop.
  for (const bool minimum : {true, false}) {
    out.push_back(inline_plugin_command(minimum ? "set_min_size" : "set_max_size",
                                        [minimum](App& app, const InvokeRequest& request) -> Reply {
      WindowControls& c = controls(app);
      const auto label = label_arg(request);
      const double scale = c.scale_factor(label);
      const auto size = decode_value(request, [&](const nlohmann::json& v) -> std::optional<LogicalSize> {
        // A null or absent value lifts the limit instead of being an error.
        if (v.is_null()) return std::nullopt;
        return logical_size_of(v, scale);
      });
      // set_size_limits takes all four limits at once, so the current ones are read first and only
      // one pair is replaced. With a minimum of 400 by 300 and a maximum of 800 by 600, a null for
      // "set_min_size" clears the minimum and hands the maximum back unchanged.
      SizeLimits limits = c.size_limits(label);
      // References into the local copy: writing through them changes nothing on the window until
      // the copy is handed back below.
      auto& width = minimum ? limits.min_width : limits.max_width;
      auto& height = minimum ? limits.min_height : limits.max_height;
      width = size ? std::optional<double>(size->width) : std::nullopt;
      height = size ? std::optional<double>(size->height) : std::nullopt;
      c.set_size_limits(label, limits);
      return ok_null();
    }));
  }
  out.push_back(inline_plugin_command("set_size_constraints", [](App& app, const InvokeRequest& request) -> Reply {
    WindowControls& c = controls(app);
    const auto label = label_arg(request);
    const double scale = c.scale_factor(label);
    // Unlike the two commands above, this replaces all four limits without reading the current
    // ones. A side that is not named ends up without a limit, so an object with only "minWidth"
    // clears the other three.
    const SizeLimits limits = decode_value(request, [&](const nlohmann::json& v) {
      // Null is refused here as well; lifting every limit takes an empty object.
      if (!v.is_object()) throw std::invalid_argument("expected the size constraints object");
      auto side = [&](const char* key) {
        auto it = v.find(key);
        return it == v.end() ? std::nullopt : logical_length_of(*it, scale);
      };
      // The limits are filled in by position, so this order must follow that of SizeLimits.
      return SizeLimits{side("minWidth"), side("minHeight"), side("maxWidth"), side("maxHeight")};
    });
    c.set_size_limits(label, limits);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_title", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    controls(app).set_title(args.required<std::string>("label"), args.required<std::string>("value"));
    return ok_null();
  }));
  out.push_back(inline_plugin_command("set_theme", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto label = args.required<std::string>("label");
    // An absent value is allowed and reaches the controls as no theme. A name that is not known is
    // refused, so that a misspelling is not taken for that case.
    const auto name = args.optional<std::string>("value");
    std::optional<Theme> theme;
    if (name) {
      theme = theme_from_name(*name);
      if (!theme) throw json::InvalidArgs("value", request.cmd, fmt::format("unknown theme `{}`", *name));
    }
    controls(app).set_theme(label, theme);
    return ok_null();
  }));
  // The flags Focused and Visible have no entry here: they are set through "set_focus", "show" and
  // "hide".
  out.push_back(flag_setter("set_decorations", WindowFlag::Decorated));
  out.push_back(flag_setter("set_resizable", WindowFlag::Resizable));
  out.push_back(flag_setter("set_maximizable", WindowFlag::Maximizable));
  out.push_back(flag_setter("set_minimizable", WindowFlag::Minimizable));
  out.push_back(flag_setter("set_closable", WindowFlag::Closable));
  out.push_back(flag_setter("set_enabled", WindowFlag::Enabled));
  out.push_back(flag_setter("set_always_on_top", WindowFlag::AlwaysOnTop));
  for (const char* name : {"set_effects", "set_shadow", "set_title_bar_style", "set_progress_bar", "set_badge_count",
                           "set_badge_label", "set_overlay_icon"}) {
    // The value is not looked at, so a wrong one is not reported; only the label is checked.
    out.push_back(without_effect(name));
  }
  return out;
}

// The commands for webviews. Since a webview has the label of its window, they can pass a
// webview's label to the window controls without translating it.
std::vector<PluginCommand> webview_plugin_commands() {
  std::vector<PluginCommand> out;
  // Every window holds one webview of its own label.
  out.push_back(inline_plugin_command("get_all_webviews", [](App& app, const InvokeRequest&) -> Reply {
    // Owns the texts that the replies below only view, so it has to stay in scope until the answer
    // is encoded.
    const std::vector<std::string> labels = controls(app).window_labels();
    std::vector<WebviewReply> webviews;
    webviews.reserve(labels.size());
    for (const auto& label : labels) webviews.push_back({label, label});
    return ok_encoded(webviews);
  }));
  out.push_back(label_query("webview_position", [](WindowControls& c, const std::string& l) -> Reply {
    c.inner_size(l);  // throws for a webview that does not exist
    // The webview starts at the corner of the window's content area, so its position is the origin
    // and its size, below, is the window's inner size.
    return OkJson{encode_physical_position(PhysicalPosition{0, 0})};
  }));
  out.push_back(label_query("webview_size", [](WindowControls& c, const std::string& l) -> Reply {
    return OkJson{encode_physical_size(c.inner_size(l))};
  }));
  out.push_back(inline_plugin_command("internal_toggle_devtools", [](App& app, const InvokeRequest& request) -> Reply {
    // Acts on the webview that made the call; no label argument is read.
    controls(app).act(request.webview, WindowAction::ToggleDevtools);
    return ok_null();
  }));
  return out;
}

}  // namespace qm::shell
