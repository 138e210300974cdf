// Host: the platform side of the shell — the event loop, the windows and the page peer. The shell core
// (App) talks to the platform only through this interface; the headless host (JSON lines) and the GTK
// host implement it. Contract: run() is called once, on the main thread, and returns the code given to
// stop(); post() may be called from any thread and runs its task on the main thread in posting order;
// deliver_event() may be called from any thread; the window functions are called on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/clipboard.h"
#include "shell/invoke.h"
#include "shell/window_controls.h"

namespace qm::shell {

class App;

// What the main window is built with (the configuration's window "main" plus the setup step's choices).
struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // the page the window opens, relative to the application's own origin
  double width = 800;
  double height = 600;
  std::optional<double> min_width;  // logical pixels; none: the platform's own minimum
  std::optional<double> min_height;
  bool visible = true;
  bool decorations = true;
  std::optional<std::uint32_t> background_rgba;  // 0xRRGGBBAA, set before the first page loads
  std::vector<std::string> init_scripts;         // run at the start of every top-frame page load
};

// An event for the page side: target is a window label, or empty for an application-wide emit.
struct EventMessage {
  std::string event;
  std::string target;
  OkJson payload;
};

enum class WindowOp { Show, Unminimize, Focus };
enum class LogEcho { Stdout, Stderr };

class Host {
 public:
  virtual ~Host() = default;

  // Runs the event loop until stop(); returns its code. `app` outlives the call.
  virtual int run(App& app) = 0;
  virtual void post(std::function<void()> task) = 0;
  virtual void stop(int code) = 0;

  // Throws CommandError (map_framework_error) when the window cannot be built.
  virtual void create_window(App& app, const WindowSpec& window_spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Throws CommandError when the window does not exist or the platform refuses.
  virtual void window_op(std::string_view label, WindowOp op) = 0;
  virtual std::optional<Theme> system_theme(std::string_view label) = 0;
  // Sets the background colour (0xRRGGBBAA) of the window and of its webview.
  virtual void set_background(std::string_view label, std::uint32_t rgba) = 0;

  // The window's geometry and controls (window_geometry.h, window_controls.h). Unlike the functions above
  // these may be called from any thread: the host carries the call out on its main thread and waits for
  // the answer (a call made on the main thread runs at once). A host without windows answers with a
  // framework error.
  virtual WindowControls& window_controls();
  WindowGeometry& window_geometry() { return window_controls(); }

  // The system clipboard (clipboard.h); any thread. A host without one refuses every write.
  virtual Clipboard& clipboard();

  // Throws CommandError (map_framework_error) when the event cannot be delivered.
  virtual void deliver_event(const EventMessage& message) = 0;

  // Calls the page callback `callback_id` (registered by the page through its internal bridge) of the
  // webview `webview` with one JSON argument: channel messages, listener calls. Any thread. Throws
  // CommandError (map_framework_error) when the webview is gone.
  virtual void run_page_callback(std::string_view webview, std::uint64_t callback_id, const OkJson& argument) = 0;

  // Where the log's second target writes: the standard output, unless the host owns it (headless).
  virtual LogEcho log_echo() const = 0;
};

}  // namespace qm::shell
