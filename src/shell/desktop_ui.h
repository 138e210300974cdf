// DesktopUi: what a host may offer beside its windows — context menus, the system tray and dialogs
// (native_menus.h, tray_icons.h, dialogs.h). A host offers them by deriving from DesktopUi as well as from
// Host (the window host, the headless host); the page's menu, tray and dialog commands find them through
// the functions below, which answer the stand-ins of a host that has none: menus and tray icons refused,
// every dialog answered as cancelled.
//
// Threads: main thread, like the interfaces themselves.
#pragma once

#include "shell/dialogs.h"
#include "shell/native_menus.h"
#include "shell/tray_icons.h"

namespace qm::shell {

class Host;

class DesktopUi {
 public:
  virtual ~DesktopUi() = default;
  virtual NativeMenus& native_menus() = 0;
  virtual TrayIcons& tray_icons() = 0;
  virtual Dialogs& dialogs() = 0;
};

NativeMenus& native_menus_of(Host& host);
TrayIcons& tray_icons_of(Host& host);
Dialogs& dialogs_of(Host& host);

}  // namespace qm::shell
