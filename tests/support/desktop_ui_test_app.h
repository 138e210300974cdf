// An application for the menu, tray and dialog tests: a scripted host (shell/scripted_host.h) that also
// offers the desktop's menus, tray and dialogs — the headless stand-ins (shell/virtual_desktop_ui.h), or
// menus of the test's own — with the main window's command authority and the program's image decoders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "shell/app_builder.h"
#include "shell/desktop_ui.h"
#include "support/scripted_host.h"
#include "support/shell_test_support.h"
#include "shell/virtual_desktop_ui.h"

namespace qm::shell::testing {

class DesktopUiTestHost final : public Host, public DesktopUi {
 public:
  DesktopUiTestHost() { scripted.add_window("main"); }

  int run(App& app) override { return scripted.run(app); }
  void post(std::function<void()> task) override { scripted.post(std::move(task)); }
  void stop(int code) override { scripted.stop(code); }
  void create_window(App& app, const WindowSpec& window) override { scripted.create_window(app, window); }
  bool has_window(std::string_view label) const override { return scripted.has_window(label); }
  void window_op(std::string_view label, WindowOp op) override { scripted.window_op(label, op); }
  std::optional<Theme> system_theme(std::string_view label) override { return scripted.system_theme(label); }
  void set_background(std::string_view label, std::uint32_t rgba) override { scripted.set_background(label, rgba); }
  void deliver_event(const EventMessage& message) override { scripted.deliver_event(message); }
  void run_page_callback(std::string_view webview, std::uint64_t id, const OkJson& argument) override {
    scripted.run_page_callback(webview, id, argument);
  }
  LogEcho log_echo() const override { return LogEcho::Stderr; }
  WindowControls& window_controls() override { return scripted.window_controls(); }
  Clipboard& clipboard() override { return scripted.clipboard(); }

  NativeMenus& native_menus() override { return menus_override != nullptr ? *menus_override : menus; }
  TrayIcons& tray_icons() override { return trays; }
  Dialogs& dialogs() override { return dialogs_; }

  ScriptedHost scripted;  // windows "main" (and any the test adds), the page callbacks, the clipboard
  VirtualMenus menus;
  VirtualTrayIcons trays;
  QueuedDialogs dialogs_;
  NativeMenus* menus_override = nullptr;  // when set, popups go there
};

// Going, it lets go of `app` and waits for the application's end before the host goes.
struct DesktopUiTestApp {
  DesktopUiTestHost host;
  std::shared_ptr<App> app;
  std::optional<AppEndWait> end;

  DesktopUiTestApp() = default;
  DesktopUiTestApp(const DesktopUiTestApp&) = delete;
  DesktopUiTestApp& operator=(const DesktopUiTestApp&) = delete;
  ~DesktopUiTestApp() {
    app.reset();
    if (end) end->wait(&host.scripted);
  }
};

// The dialog and clipboard-manager plugins as the program registers them.
void add_desktop_ui_plugins(AppBuilder& builder);

// The App on the host, with the main window's command authority and the plugins above; the program's
// image decoders are installed for the process.
std::unique_ptr<DesktopUiTestApp> make_desktop_ui_app(const std::filesystem::path& root);

}  // namespace qm::shell::testing
