/*
 * Reads the configuration document into an `AppConfig`, strictly: a wrong type, an unknown key or
 * a missing identifier ends the read with an internal error. `parse_app_config` parses the JSON
 * and hands the root to `read_members`, which matches each key against a table of handlers.
 * Handlers convert plain values through the `*_at` functions or call a section reader that runs
 * `read_members` again one level down. A path such as "app.windows[0].width" is passed along and
 * extended at each level, so an error names the spot.
 */
#include "context/app_config.h"

#include <fmt/format.h>

#include <functional>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/hex.h"

namespace qm::context {
namespace {

using Json = nlohmann::json;

// Always throws. The `[[noreturn]]` mark lets callers use it as the last statement of a function
// or lambda that returns a value.
[[noreturn]] void fail(std::string_view what) { throw internal_error(fmt::format("{}: {}", kUnwrapFailure, what)); }

// Joins without a leading dot at the root: an empty path and "app" give "app", while "app" and
// "windows" give "app.windows".
std::string at(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Returns the same object it was given, so a caller can check and iterate in one expression; the
// reference lives as long as `v` does.
const Json& object_at(const Json& v, std::string_view path) {
  if (!v.is_object()) fail(fmt::format("{}: expected an object", path));
  return v;
}

std::string text_at(const Json& v, std::string_view path) {
  if (!v.is_string()) fail(fmt::format("{}: expected a text", path));
  return v.get<std::string>();
}

bool switch_at(const Json& v, std::string_view path) {
  if (!v.is_boolean()) fail(fmt::format("{}: expected true or false", path));
  return v.get<bool>();
}

double number_at(const Json& v, std::string_view path) {
  // Integers pass as well as fractions, so a width written as 1200 becomes 1200.0. A number inside
  // quotes is refused.
  if (!v.is_number()) fail(fmt::format("{}: expected a number", path));
  return v.get<double>();
}

std::vector<std::string> texts_at(const Json& v, std::string_view path) {
  if (!v.is_array()) fail(fmt::format("{}: expected a list of texts", path));
  std::vector<std::string> out;
  // Each entry gets its own indexed path, so a number as the second icon is reported at
  // "bundle.icon[1]".
  for (std::size_t i = 0; i < v.size(); ++i) out.push_back(text_at(v[i], fmt::format("{}[{}]", path, i)));
  return out;
}

Url url_at(const Json& v, std::string_view path) {
  const std::string text = text_at(v, path);
  auto url = parse_url(text);
  if (!url) fail(fmt::format("{}: not a URL: {}", path, text));
  return std::move(*url);
}

Color color_at(const Json& v, std::string_view path) {
  const std::string text = text_at(v, path);
  // Reads the two characters at `i` and `i + 1` without a bounds check. It may be called only
  // after the length test below has passed.
  auto hex = [&](std::size_t i) -> std::uint8_t {
    auto digit = [&](char c) -> int {
      const int value = hex_digit_value(c);
      if (value < 0) fail(fmt::format("{}: not a colour: {}", path, text));
      return value;
    };
    // High digit first: "f5" is 15 * 16 + 5 = 245, which always fits in a byte.
    return static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1]));
  };
  // Accepts "#" with six or eight digits, hence 7 or 9 characters; the three-digit short form is
  // refused. For example, "#f5f1e8" gives red 245, green 241, blue 232 and alpha 255.
  if (!text.starts_with('#') || (text.size() != 7 && text.size() != 9)) {
    fail(fmt::format("{}: not a colour: {}", path, text));
  }
  // Six digits are an opaque colour.
  return Color{hex(1), hex(3), hex(5), text.size() == 9 ? hex(7) : std::uint8_t{255}};
}

// Walks the members of an object: each known key (in either of its spellings) goes to its handler once,
// and an unknown key is a defect of the document.
using Handler = std::function<void(const Json& value, const std::string& path)>;
// One row of a handler table. `key` is a view and owns nothing, so it must point at text that
// outlives the table; the rows in this code use string literals.
struct Member {
  std::string_view key;
  Handler handle;
};

// "dragDropEnabled" -> "drag-drop-enabled".
std::string hyphenated(std::string_view key) {
  std::string out;
  for (char c : key) {
    // Only ASCII capitals split a word, so "label" comes out unchanged and matches both spellings
    // at once.
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += ascii_lower(c);
    } else {
      out += c;
    }
  }
  return out;
}

// The one place where keys are matched. Handlers run in the order the JSON library iterates the
// object, not in table order, so no handler may rely on another having run. A key absent from the
// object simply leaves its handler uncalled, and the target keeps its default.
void read_members(const Json& object, std::string_view path, const std::vector<Member>& members,
                  bool hyphenated_forms = false) {
  object_at(object, path);
  // One flag per table row, not per spelling, which is what lets the two spellings of a member
  // collide.
  std::vector<bool> seen(members.size(), false);
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (std::size_t i = 0; i < members.size() && !found; ++i) {
      if (key != members[i].key && !(hyphenated_forms && key == hyphenated(members[i].key))) continue;
      // With hyphenated forms on, "minWidth" and "min-width" both lead to the same row, so
      // whichever comes second fails here instead of overwriting the first. The error names the
      // row's own spelling.
      if (seen[i]) fail(fmt::format("{}: set twice", at(path, members[i].key)));
      seen[i] = found = true;
      // The path passed down uses the key as the document spells it, so later errors can be found
      // by searching the text.
      members[i].handle(value, at(path, key));
    }
    // A misspelt key stops the read, so a new setting needs a table row before the document may
    // use it.
    if (!found) fail(fmt::format("{}: unknown key", at(path, key)));
  }
}

// Builds a table row that stores the result of `read` in one member of `w`. The row keeps a
// reference to `w`, so it must be used while `w` is alive; `read_window` builds and consumes its
// rows within one call.
template <class T, class Read>
Member field(std::string_view key, T WindowSettings::*member, WindowSettings& w, Read read) {
  return {key, [&w, member, read](const Json& v, const std::string& p) { w.*member = read(v, p); }};
}

WindowSettings read_window(const Json& v, const std::string& path) {
  // Starts from the defaults of `WindowSettings`; only the keys present in the document replace
  // them.
  WindowSettings w;
  const auto text = [](const Json& j, const std::string& p) { return text_at(j, p); };
  const auto flag = [](const Json& j, const std::string& p) { return switch_at(j, p); };
  const auto number = [](const Json& j, const std::string& p) { return number_at(j, p); };
  // Wraps the number so that a value written in the document, even 0, arrives as a set optional
  // and stays distinct from an absent one.
  const auto some_number = [](const Json& j, const std::string& p) { return std::optional<double>(number_at(j, p)); };
  read_members(
      v, path,
      {
          field("label", &WindowSettings::label, w, text),
          field("create", &WindowSettings::create, w, flag),
          field("url", &WindowSettings::url, w,
                [](const Json& j, const std::string& p) -> WindowPage {
                  std::string page = text_at(j, p);
                  // Text that parses as a URL becomes that URL; anything else is taken as a page
                  // of the application. So no text is refused here, only values that are not text.
                  if (auto url = parse_url(page)) return std::move(*url);
                  return AppPage{std::move(page)};
                }),
          field("title", &WindowSettings::title, w, text),
          field("width", &WindowSettings::width, w, number),
          field("height", &WindowSettings::height, w, number),
          field("minWidth", &WindowSettings::min_width, w, some_number),
          field("minHeight", &WindowSettings::min_height, w, some_number),
          field("maxWidth", &WindowSettings::max_width, w, some_number),
          field("maxHeight", &WindowSettings::max_height, w, some_number),
          field("x", &WindowSettings::x, w, some_number),
          field("y", &WindowSettings::y, w, some_number),
          field("center", &WindowSettings::center, w, flag),
          field("dragDropEnabled", &WindowSettings::drag_drop_enabled, w, flag),
          field("resizable", &WindowSettings::resizable, w, flag),
          field("maximizable", &WindowSettings::maximizable, w, flag),
          field("minimizable", &WindowSettings::minimizable, w, flag),
          field("closable", &WindowSettings::closable, w, flag),
          field("fullscreen", &WindowSettings::fullscreen, w, flag),
          field("focus", &WindowSettings::focus, w, flag),
          field("visible", &WindowSettings::visible, w, flag),
          field("decorations", &WindowSettings::decorations, w, flag),
          field("transparent", &WindowSettings::transparent, w, flag),
          field("maximized", &WindowSettings::maximized, w, flag),
          field("alwaysOnTop", &WindowSettings::always_on_top, w, flag),
          field("skipTaskbar", &WindowSettings::skip_taskbar, w, flag),
          field("hiddenTitle", &WindowSettings::hidden_title, w, flag),
          field("titleBarStyle", &WindowSettings::title_bar_style, w,
                [](const Json& j, const std::string& p) {
                  const std::string style = text_at(j, p);
                  if (style == "Visible") return TitleBarStyle::visible;
                  if (style == "Transparent") return TitleBarStyle::transparent;
                  if (style == "Overlay") return TitleBarStyle::overlay;
                  // The names are compared exactly, so "overlay" in lower case ends here.
                  fail(fmt::format("{}: unknown title-bar style: {}", p, style));
                }),
          field("trafficLightPosition", &WindowSettings::traffic_light_position, w,
                [](const Json& j, const std::string& p) {
                  LogicalPosition pos;
                  // The hyphenated forms are off for this inner object. Either coordinate may be
                  // left out and then keeps the default of `LogicalPosition`; { "x": 16, "y": 26 }
                  // sets both.
                  read_members(j, p,
                               {{"x", [&](const Json& n, const std::string& q) { pos.x = number_at(n, q); }},
                                {"y", [&](const Json& n, const std::string& q) { pos.y = number_at(n, q); }}});
                  return std::optional<LogicalPosition>(pos);
                }),
          field("backgroundColor", &WindowSettings::background_color, w,
                [](const Json& j, const std::string& p) { return std::optional<Color>(color_at(j, p)); }),
      },
      /*hyphenated_forms=*/true);
  return w;
}

std::optional<ContentSecurityPolicy> policy_at(const Json& v, const std::string& path) {
  // An explicit null means no policy, the same as leaving the key out when none is set by default.
  // Other values must be text.
  if (v.is_null()) return std::nullopt;
  return ContentSecurityPolicy{text_at(v, path)};
}

SecuritySettings read_security(const Json& v, const std::string& path) {
  SecuritySettings s;
  read_members(v, path,
               {
                   {"csp", [&](const Json& j, const std::string& p) { s.csp = policy_at(j, p); }},
                   {"devCsp", [&](const Json& j, const std::string& p) { s.dev_csp = policy_at(j, p); }},
                   {"freezePrototype",
                    [&](const Json& j, const std::string& p) { s.freeze_prototype = switch_at(j, p); }},
                   {"dangerousDisableAssetCspModification",
                    [&](const Json& j, const std::string& p) { s.csp_exempt_directives = texts_at(j, p); }},
                   {"capabilities",
                    [&](const Json& j, const std::string& p) {
                      if (!j.is_array()) fail(fmt::format("{}: expected a list", p));
                      // Entries are copied as raw JSON without looking inside, so only the list
                      // itself is checked here.
                      s.capabilities.assign(j.begin(), j.end());
                    }},
               });
  return s;
}

AppSettings read_app(const Json& v, const std::string& path) {
  AppSettings a;
  read_members(v, path,
               {
                   {"windows",
                    [&](const Json& j, const std::string& p) {
                      if (!j.is_array()) fail(fmt::format("{}: expected a list", p));
                      for (std::size_t i = 0; i < j.size(); ++i) {
                        // Windows keep the document's order, and the first is reported under
                        // "app.windows[0]". An empty list is accepted and adds none.
                        a.windows.push_back(read_window(j[i], fmt::format("{}[{}]", p, i)));
                      }
                    }},
                   {"security", [&](const Json& j, const std::string& p) { a.security = read_security(j, p); }},
                   {"withGlobalApi", [&](const Json& j, const std::string& p) { a.global_api = switch_at(j, p); }},
               });
  return a;
}

BuildSettings read_build(const Json& v, const std::string& path) {
  BuildSettings b;
  read_members(v, path,
               {
                   {"frontendDist",
                    [&](const Json& j, const std::string& p) {
                      // Stored as written: the path is neither resolved nor checked for existence.
                      b.frontend_dist = std::filesystem::path(text_at(j, p));
                    }},
                   {"devUrl", [&](const Json& j, const std::string& p) { b.dev_url = url_at(j, p); }},
               });
  return b;
}

BundleSettings read_bundle(const Json& v, const std::string& path) {
  BundleSettings b;
  read_members(v, path,
               {
                   {"active", [&](const Json& j, const std::string& p) { b.active = switch_at(j, p); }},
                   {"targets", [&](const Json& j, const std::string& p) { b.targets = text_at(j, p); }},
                   {"createUpdaterArtifacts",
                    [&](const Json& j, const std::string& p) { b.create_updater_artifacts = switch_at(j, p); }},
                   {"icon", [&](const Json& j, const std::string& p) { b.icons = texts_at(j, p); }},
                   // Read by the shell's file-association catalogue, not carried here.
                   {"fileAssociations",
                    [&](const Json& j, const std::string& p) {
                      // The row must exist although nothing is stored, since without it
                      // `read_members` would refuse the key as unknown.
                      if (!j.is_array()) fail(fmt::format("{}: expected a list", p));
                    }},
               });
  return b;
}

}  // namespace

AppConfig parse_app_config(std::string_view document) {
  Json root;
  try {
    root = Json::parse(document);
  } catch (const Json::exception& e) {
    // Malformed JSON ends here with the parser's message, so it leaves as the same kind of error
    // as a wrong value does.
    fail(e.what());
  }
  AppConfig c;
  bool has_identifier = false;
  read_members(root, "",
               {
                   {"productName", [&](const Json& j, const std::string& p) { c.product_name = text_at(j, p); }},
                   {"version", [&](const Json& j, const std::string& p) { c.version = text_at(j, p); }},
                   {"identifier",
                    [&](const Json& j, const std::string& p) {
                      c.identifier = text_at(j, p);
                      // Records that the key was present, independently of its text, for the check
                      // after the walk.
                      has_identifier = true;
                    }},
                   {"build", [&](const Json& j, const std::string& p) { c.build = read_build(j, p); }},
                   {"app", [&](const Json& j, const std::string& p) { c.app = read_app(j, p); }},
                   {"bundle", [&](const Json& j, const std::string& p) { c.bundle = read_bundle(j, p); }},
                   {"plugins",
                    [&](const Json& j, const std::string& p) {
                      // Plugin names are free, so this section bypasses `read_members` and its
                      // unknown-key check. Each value is copied whole and left for its user to
                      // interpret; only the section itself must be an object.
                      for (const auto& [name, value] : object_at(j, p).items()) c.plugins.emplace(name, value);
                    }},
               });
  // The identifier is the only key whose absence is an error; the walk cannot notice it, because
  // an absent key runs no handler.
  if (!has_identifier) fail("identifier: missing");
  return c;
}

}  // namespace qm::context
