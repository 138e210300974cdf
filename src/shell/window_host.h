// WindowHost: a Host that shows the application in real windows (the GTK 3 and WebKitGTK 4.1 host of
// src/gtk_host), and the loader that brings it in. The window host is built as a module of its own,
// "quiremark_window_host.so" beside the executable, and load_window_host opens it only when a window is
// wanted, so that the engine and the headless host never load the window toolkit. The module takes the
// engine's symbols from the executable, which exports them.
//
// load_window_host runs once, on the main thread, before the application starts; the host it returns
// follows the Host contract (host.h). The module stays loaded until the process ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/host.h"
#include "shell/opener.h"
#include "shell/web_assets.h"

namespace qm::shell {

class WindowHost : public Host {
 public:
  // The content security policy sent with the HTML pages of the application's origin. Set once the
  // application context is built, before run().
  virtual void set_content_security_policy(std::string csp) = 0;
  // The page scripts added to every page after the bridge and before the window's own scripts.
  virtual void set_page_scripts(std::vector<std::string> scripts) = 0;
  // Where the links the user follows out of the page go (see GtkHost).
  virtual void set_link_opener(std::shared_ptr<Opener> opener) = 0;
};

// The module's file name and its one entry point, found by this C name: it makes the host for the asset
// table (which must outlive it), with whatever the environment asks of it, and hands over ownership; or
// it answers null when no display can be opened.
inline constexpr std::string_view kWindowHostModule = "quiremark_window_host.so";
inline constexpr const char* kWindowHostEntry = "qm_create_window_host";
using WindowHostEntry = WindowHost* (*)(const WebAssetTable* assets);

// The window host, or null: when the environment names no display (none of DISPLAY, WAYLAND_DISPLAY
// and GDK_BACKEND is set), when no module lies beside the executable (a build without the window host),
// or when the host cannot open the display. A module that is there but does not load is reported on the
// standard error stream.
std::unique_ptr<WindowHost> load_window_host(const WebAssetTable& assets);

}  // namespace qm::shell
