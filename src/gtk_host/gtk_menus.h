// GtkNativeMenus: the window host's context menus. A shown menu (shell/native_menus.h) becomes a GtkMenu
// attached to the window it is shown in: plain entries are GtkMenuItems, check entries GtkCheckMenuItems,
// separators and submenus their GTK kinds; icons are drawn from the entry's pixels or its freedesktop icon
// name; accelerators are shown beside the text. Activating an entry calls the menu's activation with its
// resource id. The tray (gtk_tray_icons.h) builds its menus with the same build_gtk_menu.
//
// Main thread only. The last shown menu lives until the next popup or the end of the host.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "shell/native_menus.h"

namespace qm::gtk_host {

// A new, floating-reference-sunk GtkMenu of `items` (the caller owns one reference).
GtkWidget* build_gtk_menu(const std::vector<shell::MenuNode>& items, const shell::MenuActivation& activate);

// The GdkPixbuf of an image's pixels (the caller owns it), or null for an empty image.
GdkPixbuf* pixbuf_of(const shell::ImageResource& image);

class GtkNativeMenus final : public shell::NativeMenus {
 public:
  // `window_of` answers the GtkWindow of a live window's label, or null.
  explicit GtkNativeMenus(std::function<GtkWidget*(std::string_view label)> window_of);
  ~GtkNativeMenus() override;
  GtkNativeMenus(const GtkNativeMenus&) = delete;
  GtkNativeMenus& operator=(const GtkNativeMenus&) = delete;

  void popup(std::string_view window, const std::vector<shell::MenuNode>& items,
             std::optional<shell::PhysicalPosition> at, shell::MenuActivation activate) override;

  // The menu of the last popup, or null; for tests.
  GtkWidget* shown_menu() const { return menu_; }

 private:
  std::function<GtkWidget*(std::string_view)> window_of_;
  GtkWidget* menu_ = nullptr;
};

}  // namespace qm::gtk_host
