// GtkTrayIcons: the window host's tray icons, one AppIndicator (libayatana-appindicator3, the
// status-notifier protocol) per id. The protocol names icons by file: an icon's pixels are written as a PNG
// into the icon's folder (the page's temporary folder when it named one, else "quiremark-tray" in the user's
// runtime folder) under a new name each time, so that status areas that cache by name show the change. An
// icon without pixels shows the application's default icon. The title is the indicator's label, the tooltip
// its title. Where no status-notifier host runs the indicator waits and appears once one does, as the
// library does. A build without the library has no tray: make() answers a framework error.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>

#include "shell/tray_icons.h"

namespace qm::gtk_host {

class GtkTrayIcons final : public shell::TrayIcons {
 public:
  // `default_icon` (may be null) is shown by icons without pixels of their own.
  explicit GtkTrayIcons(std::shared_ptr<const shell::ImageResource> default_icon = nullptr);
  ~GtkTrayIcons() override;
  GtkTrayIcons(const GtkTrayIcons&) = delete;
  GtkTrayIcons& operator=(const GtkTrayIcons&) = delete;

  void set_default_icon(std::shared_ptr<const shell::ImageResource> icon) { default_icon_ = std::move(icon); }

  void make(std::string_view id) override;
  void remove(std::string_view id) override;
  void set_icon(std::string_view id, std::shared_ptr<const shell::ImageResource> icon) override;
  void set_menu(std::string_view id, std::optional<std::vector<shell::MenuNode>> items,
                shell::MenuActivation activate) override;
  void set_tooltip(std::string_view id, std::optional<std::string> tooltip) override;
  void set_title(std::string_view id, std::optional<std::string> title) override;
  void set_visible(std::string_view id, bool visible) override;
  void set_temp_dir(std::string_view id, std::optional<std::string> path) override;

  struct Indicator;

 private:
  Indicator* find(std::string_view id);
  std::shared_ptr<const shell::ImageResource> default_icon_;
  std::map<std::string, std::unique_ptr<Indicator>, std::less<>> indicators_;
};

}  // namespace qm::gtk_host
