/*
 * Looks up a host's optional desktop services by casting sideways from Host to DesktopUi at run
 * time, so callers get a usable reference even where the cast yields null.
 */
#include "shell/desktop_ui.h"

#include "shell/host.h"

namespace qm::shell {

NativeMenus& native_menus_of(Host& host) {
  auto* ui = dynamic_cast<DesktopUi*>(&host);
  return ui != nullptr ? ui->native_menus() : no_native_menus();
}

TrayIcons& tray_icons_of(Host& host) {
  auto* ui = dynamic_cast<DesktopUi*>(&host);
  return ui != nullptr ? ui->tray_icons() : no_tray_icons();
}

Dialogs& dialogs_of(Host& host) {
  auto* ui = dynamic_cast<DesktopUi*>(&host);
  return ui != nullptr ? ui->dialogs() : no_dialogs();
}

}  // namespace qm::shell
