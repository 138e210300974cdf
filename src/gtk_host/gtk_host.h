// GtkHost: the window host of the desktop shell on GTK 3 and WebKitGTK 4.1. It runs the GTK main loop,
// builds the application's windows (a GtkWindow holding one WebKitWebView each), serves the embedded web
// application under the application's own origin with its content security policy, answers the custom
// URI schemes through App, carries IPC calls from the page bridge (page_bridge.h) into App::invoke and
// their replies back, carries out the page's window commands (window_controls.h), hands the links the user
// follows out of the page to the desktop's handler, writes images to the desktop's clipboard, shows the
// page's context menus, tray icons and dialogs (gtk_menus.h, gtk_tray_icons.h, gtk_dialogs.h), and reports
// window events (moves, resizes, focus, scale, theme, close requests, destruction) to App. While its loop
// runs, SIGTERM, SIGINT and SIGHUP are exit requests (shell/process_signals.h, read by a source of the
// loop); a lost connection to the display is logged before the toolkit ends the program (display_loss.h).
//
// Built into the module that shell/window_host.h loads; the executable never links it.
//
// Threads: the host is made, run and used for windows on the main thread, the thread that initialised
// GTK. post(), stop(), deliver_event(), run_page_callback(), the geometry calls and the responders of
// calls and scheme requests may be used from any thread; they hand their work to the main loop. The
// scripts that settle calls and run page callbacks are built on the thread that answers or calls back
// (a large reply's takes seconds), and the main loop evaluates them in the order they were handed on.
//
// Its end: the application ends before the host goes (it holds the host), and the host may go while the
// process, GTK and the default main context live on (a test makes hosts one after another). So whatever
// the host hands GLib, GTK or WebKit with data of its own — a main-loop source, a signal handler, a URI
// scheme handler, an asynchronous call — it takes back when it goes, before it frees that data: its queue's
// sources are removed, the handlers of its windows, views and content managers disconnected and those
// windows destroyed, its dialogs and menus closed, its web context released. Code that adds such a
// registration records it where the end finds it (or gives it data of its own that stays valid, such as
// a reference), and adds it to the end's undoing. (The exit signals' source is run()'s own: it goes
// as the loop ends.)
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/desktop_ui.h"
#include "shell/opener.h"
#include "shell/web_assets.h"
#include "shell/window_host.h"

namespace qm::gtk_host {

class PageProbe;

class GtkHost final : public shell::WindowHost, public shell::DesktopUi {
 public:
  // Initialises GTK for the process. Returns nullptr when no display can be opened.
  static std::unique_ptr<GtkHost> create(const shell::WebAssetTable& assets);
  ~GtkHost() override;

  // The content security policy sent with the HTML pages of the application's origin (extended by the
  // asset table's script hashes). Set once the application context is built, before run().
  void set_content_security_policy(std::string csp) override;
  // The page scripts added to every page after the bridge and before the window's own scripts.
  void set_page_scripts(std::vector<std::string> scripts) override;
  // Where the links the user follows to http, https, mailto and tel URLs go instead of the webview (a
  // primary-button click on a "_blank" link, or with Ctrl or Shift held). Without one they are dropped.
  void set_link_opener(std::shared_ptr<shell::Opener> opener) override;
  // The page probe of the end-to-end test (page_probe.h); the host owns it.
  void set_page_probe(std::unique_ptr<PageProbe> probe);

  int run(shell::App& app) override;
  void post(std::function<void()> task) override;
  void stop(int code) override;

  void create_window(shell::App& app, const shell::WindowSpec& window_spec) override;
  bool has_window(std::string_view label) const override;
  void window_op(std::string_view label, shell::WindowOp op) override;
  std::optional<shell::Theme> system_theme(std::string_view label) override;
  void set_background(std::string_view label, std::uint32_t rgba) override;
  shell::WindowControls& window_controls() override;
  shell::Clipboard& clipboard() override;
  shell::NativeMenus& native_menus() override;
  shell::TrayIcons& tray_icons() override;
  shell::Dialogs& dialogs() override;
  void deliver_event(const shell::EventMessage& message) override;
  void run_page_callback(std::string_view webview, std::uint64_t callback_id,
                         const shell::OkJson& argument) override;
  shell::LogEcho log_echo() const override { return shell::LogEcho::Stdout; }

  // For tests: `watch` is called with each script for a page (a call's settle script, a page callback's)
  // once it is built, on the thread that built it, before the main loop evaluates it. Set it before any
  // call or callback reaches the host.
  void set_script_watch(std::function<void(std::string_view script)> watch);

  struct Impl;

 private:
  explicit GtkHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::gtk_host

// The entry point of the window host module (shell/window_host.h): GtkHost::create with the page probe
// that the environment asks for.
extern "C" qm::shell::WindowHost* qm_create_window_host(const qm::shell::WebAssetTable* assets);
