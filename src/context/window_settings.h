// WindowSettings: the settings of one window as the configuration document gives them; the application
// has one, labelled "main", which the shell's set-up step creates. A member the document does not set
// holds the shell's default. Plain data, read-only once the context is built.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "context/shell_names.h"
#include "core/url.h"

namespace qm::context {

// An 8-bit RGBA colour.
struct Color {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct LogicalPosition {
  double x = 0, y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0, height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// The page a window loads: a path inside the web application, or a URL.
struct AppPage {
  std::string path;
};
using WindowPage = std::variant<AppPage, Url>;

enum class TitleBarStyle : std::uint8_t { visible, transparent, overlay };
enum class WindowTheme : std::uint8_t { light, dark };
enum class BackgroundThrottling : std::uint8_t { disabled, suspend, throttle };
enum class ScrollBarStyle : std::uint8_t { standard, fluent_overlay };

// Keep the window inside the monitor, with or without a margin.
using PreventOverflow = std::variant<bool, LogicalSize>;

struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
};

// Configuration keys in the comments; a key of several words is also accepted with its words in lower
// case joined by hyphens ("drag-drop-enabled").
struct WindowSettings {
  std::string label = "main";                               // "label"
  bool create = true;                                       // "create"
  WindowPage url = AppPage{"index.html"};                   // "url"
  std::optional<std::string> user_agent;                    // "userAgent"
  bool drag_drop_enabled = true;                            // "dragDropEnabled"
  bool center = false;                                      // "center"
  std::optional<double> x;                                  // "x"
  std::optional<double> y;                                  // "y"
  double width = 800;                                       // "width"
  double height = 600;                                      // "height"
  std::optional<double> min_width;                          // "minWidth"
  std::optional<double> min_height;                         // "minHeight"
  std::optional<double> max_width;                          // "maxWidth"
  std::optional<double> max_height;                         // "maxHeight"
  std::optional<PreventOverflow> prevent_overflow;          // "preventOverflow"
  bool resizable = true;                                    // "resizable"
  bool maximizable = true;                                  // "maximizable"
  bool minimizable = true;                                  // "minimizable"
  bool closable = true;                                     // "closable"
  std::string title{shell_names::kDefaultWindowTitle};      // "title"
  bool fullscreen = false;                                  // "fullscreen"
  bool focus = true;                                        // "focus"
  bool focusable = true;                                    // "focusable"
  bool transparent = false;                                 // "transparent"
  bool maximized = false;                                   // "maximized"
  bool visible = true;                                      // "visible"
  bool decorations = true;                                  // "decorations"
  bool always_on_bottom = false;                            // "alwaysOnBottom"
  bool always_on_top = false;                               // "alwaysOnTop"
  bool visible_on_all_workspaces = false;                   // "visibleOnAllWorkspaces"
  bool content_protected = false;                           // "contentProtected"
  bool skip_taskbar = false;                                // "skipTaskbar"
  std::optional<std::string> window_classname;              // "windowClassname"
  std::optional<WindowTheme> theme;                         // "theme"
  TitleBarStyle title_bar_style = TitleBarStyle::visible;   // "titleBarStyle"
  std::optional<LogicalPosition> traffic_light_position;    // "trafficLightPosition"
  bool hidden_title = false;                                // "hiddenTitle"
  bool accept_first_mouse = false;                          // "acceptFirstMouse"
  std::optional<std::string> tabbing_identifier;            // "tabbingIdentifier"
  std::optional<std::string> additional_browser_args;       // "additionalBrowserArgs"
  bool shadow = true;                                       // "shadow"
  std::optional<WindowEffects> window_effects;              // "windowEffects"
  bool incognito = false;                                   // "incognito"
  std::optional<std::string> parent;                        // "parent"
  std::optional<Url> proxy_url;                             // "proxyUrl"
  bool zoom_hotkeys_enabled = false;                        // "zoomHotkeysEnabled"
  bool browser_extensions_enabled = false;                  // "browserExtensionsEnabled"
  bool use_https_scheme = false;                            // "useHttpsScheme"
  std::optional<bool> devtools;                             // "devtools"
  std::optional<Color> background_color;                    // "backgroundColor"
  std::optional<BackgroundThrottling> background_throttling;  // "backgroundThrottling"
  bool javascript_disabled = false;                         // "javascriptDisabled"
  bool allow_link_preview = true;                           // "allowLinkPreview"
  bool disable_input_accessory_view = false;                // "disableInputAccessoryView"
  std::optional<std::filesystem::path> data_directory;      // "dataDirectory"
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;  // "dataStoreIdentifier"
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;  // "scrollBarStyle"
  std::optional<std::string> activity_name;                 // "activityName"
  std::optional<std::string> created_by_activity_name;      // "createdByActivityName"
  std::optional<std::string> requested_by_scene_identifier;  // "requestedBySceneIdentifier"
  bool general_autofill_enabled = true;                     // "generalAutofillEnabled"
};

}  // namespace qm::context
