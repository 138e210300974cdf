/*
 * Supplies the tray of a host that has none, where make() throws and the other calls do nothing.
 */
#include "shell/tray_icons.h"

#include "core/command_error.h"

namespace qm::shell {
namespace {

class NoTrayIcons final : public TrayIcons {
 public:
  void make(std::string_view) override { throw map_framework_error("this host has no system tray"); }
  // Since make() never succeeds, no id passed here or below can name an existing icon.
  void remove(std::string_view) override {}
  void set_icon(std::string_view, std::shared_ptr<const ImageResource>) override {}
  void set_menu(std::string_view, std::optional<std::vector<MenuNode>>, MenuActivation) override {}
  void set_tooltip(std::string_view, std::optional<std::string>) override {}
  void set_title(std::string_view, std::optional<std::string>) override {}
  void set_visible(std::string_view, bool) override {}
  void set_temp_dir(std::string_view, std::optional<std::string>) override {}
};

}  // namespace

TrayIcons& no_tray_icons() {
  // One stateless instance, built on first use and shared by all callers.
  static NoTrayIcons trays;
  return trays;
}

}  // namespace qm::shell
