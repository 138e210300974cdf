/*
 * Builds an App on a DesktopUiTestHost with the dialog and clipboard plugins registered. The host
 * lives inside the heap-allocated result, so its address holds while the pointer is handed on.
 */
#include "support/desktop_ui_test_app.h"

#include "app/desktop_app.h"
#include "shell/plugins/clipboard_plugin.h"
#include "shell/plugins/dialog_plugin.h"
#include "shell/plugins/image_argument.h"
#include "support/plugin_test_support.h"
#include "support/shell_test_support.h"

namespace qm::shell::testing {

void add_desktop_ui_plugins(AppBuilder& builder) {
  builder.plugin(FrameworkPlugin{std::string(kDialogPluginName), {}, dialog_plugin_commands()});
  builder.plugin(FrameworkPlugin{std::string(kClipboardPluginName), {}, clipboard_plugin_commands()});
}

std::unique_ptr<DesktopUiTestApp> make_desktop_ui_app(const std::filesystem::path& root) {
  install_image_decoder(app::covers_image_decoder());
  auto t = std::make_unique<DesktopUiTestApp>();
  AppBuilder builder;
  builder.env(xdg_env(root)).threads(2, 2);
  add_desktop_ui_plugins(builder);
  own_shipped_plugins_root(builder);
  // Made from the builder before build(); the destructor of DesktopUiTestApp waits on it after
  // letting go of app.
  t->end.emplace(builder);
  t->app = builder.build(authorised_shell_config(), t->host);
  return t;
}

}  // namespace qm::shell::testing
