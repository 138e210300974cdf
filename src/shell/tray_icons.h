// TrayIcons: the icons the page places in the desktop's status area (the system tray), as the hosts show
// them. The shell keeps each icon as a resource of the page (shell/plugins/tray_plugin.h) and tells the host
// every change by the icon's id. On the desktop the window host uses the status-notifier protocol
// (libayatana-appindicator3): where no status-notifier host runs, making an icon still succeeds and the icon
// shows once a host appears.
//
// Threads: every call is made on the main thread. Calls for an id that was never made, or was removed, are
// ignored. A host without a status area keeps nothing and refuses make() with a framework error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/native_menus.h"

namespace qm::shell {

class TrayIcons {
 public:
  virtual ~TrayIcons() = default;
  virtual void make(std::string_view id) = 0;
  virtual void remove(std::string_view id) = 0;
  // None: the icon shows the application's default.
  virtual void set_icon(std::string_view id, std::shared_ptr<const ImageResource> icon) = 0;
  // The menu the icon opens; none: no menu. Activations come back like a popup's.
  virtual void set_menu(std::string_view id, std::optional<std::vector<MenuNode>> items, MenuActivation activate) = 0;
  virtual void set_tooltip(std::string_view id, std::optional<std::string> tooltip) = 0;
  virtual void set_title(std::string_view id, std::optional<std::string> title) = 0;
  virtual void set_visible(std::string_view id, bool visible) = 0;
  // Where the host may write the icon's pixels as files (the status-notifier protocol names icons by file).
  virtual void set_temp_dir(std::string_view id, std::optional<std::string> path) = 0;
};

// The tray of a host that has none: make() answers "this host has no system tray".
TrayIcons& no_tray_icons();

}  // namespace qm::shell
