/*
 * One stateless object, made on first use and shared by its callers, stands in for real menus: its
 * popup throws, while the inherited set_menu_bar does nothing.
 */
#include "shell/native_menus.h"

#include "core/command_error.h"

namespace qm::shell {
namespace {

class NoNativeMenus final : public NativeMenus {
 public:
  void popup(std::string_view, const std::vector<MenuNode>&, std::optional<PhysicalPosition>, MenuActivation) override {
    throw map_framework_error("this host has no menus");
  }
};

}  // namespace

void NativeMenus::set_menu_bar(std::string_view, std::optional<std::vector<MenuNode>>, MenuBarActivation) {}

NativeMenus& no_native_menus() {
  static NoNativeMenus menus;
  return menus;
}

}  // namespace qm::shell
