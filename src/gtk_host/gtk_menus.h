// GtkNativeMenus: the window host's context menus. A shown menu (shell/native_menus.h) becomes a GtkMenu
// attached to the window it is shown in: plain entries are GtkMenuItems, check entries GtkCheckMenuItems,
// separators and submenus their GTK kinds; icons are drawn from the entry's pixels or its freedesktop icon
// name; accelerators are shown beside the text. Activating an entry calls the menu's activation with its
// resource id. The tray (gtk_tray_icons.h) builds its menus with the same build_gtk_menu. A menu shown
// without a place opens where the pointer is over its window; one that cannot be shown (its window is
// not on the screen, or GTK could not grab the pointer for it) is refused with a framework error.
//
// Menu bars are GtkMenuBars above the page: a window's content is a vertical GtkBox whose first child
// becomes the bar. A window shows its own bar, else the application's; each is rebuilt from the new
// snapshot whenever the shell hands one (on replacement and after its items change). The host tells
// window_added() of every new window so that it shows the application's bar.
//
// Main thread only. The last shown menu lives until the next popup or the end of the host.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/native_menus.h"

namespace qm::gtk_host {

// A new, floating-reference-sunk GtkMenu of `items` (the caller owns one reference).
GtkWidget* build_gtk_menu(const std::vector<shell::MenuNode>& items, const shell::MenuActivation& activate);

// The GdkPixbuf of an image's pixels (the caller owns it), or null for an empty image.
GdkPixbuf* pixbuf_of(const shell::ImageResource& image);

class GtkNativeMenus final : public shell::NativeMenus {
 public:
  // `window_of` answers the GtkWindow of a live window's label, or null; `labels` the live windows' labels.
  explicit GtkNativeMenus(std::function<GtkWidget*(std::string_view label)> window_of,
                          std::function<std::vector<std::string>()> labels = {});
  ~GtkNativeMenus() override;
  GtkNativeMenus(const GtkNativeMenus&) = delete;
  GtkNativeMenus& operator=(const GtkNativeMenus&) = delete;

  void popup(std::string_view window, const std::vector<shell::MenuNode>& items,
             std::optional<shell::PhysicalPosition> at, shell::MenuActivation activate) override;

  void set_menu_bar(std::string_view window, std::optional<std::vector<shell::MenuNode>> items,
                    shell::MenuBarActivation activate) override;
  // A new window: it shows its label's own bar, else the application's, if there is one.
  void window_added(std::string_view label);

  // The menu of the last popup, or null; for tests.
  GtkWidget* shown_menu() const { return menu_; }
  // The GtkMenuBar shown in the window, or null; for tests.
  GtkWidget* shown_bar(std::string_view label) const;

 private:
  struct BarMenu {
    std::vector<shell::MenuNode> items;
    shell::MenuBarActivation activate;
  };
  // Builds the bar `label` is to show (its own, else the application's) in place of the one it shows.
  void show_bar(const std::string& label);

  std::function<GtkWidget*(std::string_view)> window_of_;
  std::function<std::vector<std::string>()> labels_;
  GtkWidget* menu_ = nullptr;
  std::optional<BarMenu> app_bar_;
  std::map<std::string, BarMenu, std::less<>> own_bars_;
  std::map<std::string, GtkWidget*, std::less<>> shown_bars_;  // one reference held on each
};

}  // namespace qm::gtk_host
