#include "gtk_host/gtk_tray_icons.h"

#ifdef QM_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <unistd.h>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/log.h"
#include "core/files.h"
#include "gtk_host/gtk_log.h"
#include "gtk_host/gtk_menus.h"
#include "shell/plugins/image_resource.h"

namespace qm::gtk_host {
namespace {

// An id as a file-name part: letters, digits, "-" and "_" kept, everything else "_".
std::string file_part(std::string_view id) {
  std::string out;
  for (char c : id) {
    const bool keep = is_ascii_alnum(c) || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out;
}

std::filesystem::path default_icon_dir() {
  const char* runtime = g_get_user_runtime_dir();
  return std::filesystem::path(runtime != nullptr ? runtime : g_get_tmp_dir()) / "quiremark-tray";
}

}  // namespace

struct GtkTrayIcons::Indicator {
  std::string id;
#ifdef QM_HAVE_APPINDICATOR
  AppIndicator* indicator = nullptr;
#endif
  GtkWidget* menu = nullptr;
  std::optional<std::filesystem::path> temp_dir;
  std::optional<std::filesystem::path> icon_file;
  std::uint64_t icon_serial = 0;

  ~Indicator() {
    drop_icon_file();
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
#ifdef QM_HAVE_APPINDICATOR
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
#endif
  }

  void drop_icon_file() {
    if (icon_file) {
      std::error_code ec;
      std::filesystem::remove(*icon_file, ec);
      icon_file.reset();
    }
  }

  void replace_menu(GtkWidget* next) {
#ifdef QM_HAVE_APPINDICATOR
    app_indicator_set_menu(indicator, GTK_MENU(next));
#endif
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    menu = next;
  }

  // Shows the pixels of `image` (written to a new file), or the generic application icon.
  void show_icon(const shell::ImageResource* image) {
#ifdef QM_HAVE_APPINDICATOR
    if (image == nullptr) {
      drop_icon_file();
      app_indicator_set_icon_full(indicator, "application-x-executable", "");
      return;
    }
    GdkPixbuf* pixbuf = pixbuf_of(*image);
    if (pixbuf == nullptr) return;
    const std::filesystem::path dir = temp_dir.value_or(default_icon_dir());
    (void)make_private_directories(dir);  // a folder that cannot be made fails the write below
    const std::string name = fmt::format("{}-{}-{}", file_part(id), ::getpid(), ++icon_serial);
    const std::filesystem::path file = dir / (name + ".png");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
      log::warn(kGtkHostLogTarget, "the tray icon could not be written: {}",
                error != nullptr ? error->message : "unknown");
      if (error != nullptr) g_error_free(error);
      g_object_unref(pixbuf);
      return;
    }
    g_object_unref(pixbuf);
    drop_icon_file();
    icon_file = file;
    app_indicator_set_icon_theme_path(indicator, dir.c_str());
    app_indicator_set_icon_full(indicator, name.c_str(), "");
#else
    (void)image;
#endif
  }
};

GtkTrayIcons::GtkTrayIcons(std::shared_ptr<const shell::ImageResource> default_icon)
    : default_icon_(std::move(default_icon)) {}

GtkTrayIcons::~GtkTrayIcons() = default;

GtkTrayIcons::Indicator* GtkTrayIcons::find(std::string_view id) {
  auto it = indicators_.find(id);
  return it == indicators_.end() ? nullptr : it->second.get();
}

void GtkTrayIcons::make(std::string_view id) {
#ifndef QM_HAVE_APPINDICATOR
  (void)id;
  throw map_framework_error("this host has no system tray");
#else
  auto ind = std::make_unique<Indicator>();
  ind->id = std::string(id);
  const std::string name = fmt::format("com.quiremark.app-{}-{}", ::getpid(), file_part(id));
  ind->indicator = app_indicator_new(name.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // A status-notifier item is shown only with a menu, so every icon has one, empty at first.
  ind->replace_menu(build_gtk_menu({}, {}));
  ind->show_icon(default_icon_.get());
  app_indicator_set_status(ind->indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicators_.insert_or_assign(std::string(id), std::move(ind));
#endif
}

void GtkTrayIcons::remove(std::string_view id) {
  if (auto it = indicators_.find(id); it != indicators_.end()) indicators_.erase(it);
}

void GtkTrayIcons::set_icon(std::string_view id, std::shared_ptr<const shell::ImageResource> icon) {
  if (Indicator* ind = find(id)) ind->show_icon(icon ? icon.get() : default_icon_.get());
}

void GtkTrayIcons::set_menu(std::string_view id, std::optional<std::vector<shell::MenuNode>> items,
                            shell::MenuActivation activate) {
  if (Indicator* ind = find(id)) ind->replace_menu(build_gtk_menu(items.value_or(std::vector<shell::MenuNode>{}), activate));
}

void GtkTrayIcons::set_tooltip(std::string_view id, std::optional<std::string> tooltip) {
#ifdef QM_HAVE_APPINDICATOR
  if (Indicator* ind = find(id)) app_indicator_set_title(ind->indicator, tooltip ? tooltip->c_str() : nullptr);
#else
  (void)id, (void)tooltip;
#endif
}

void GtkTrayIcons::set_title(std::string_view id, std::optional<std::string> title) {
#ifdef QM_HAVE_APPINDICATOR
  if (Indicator* ind = find(id)) app_indicator_set_label(ind->indicator, title ? title->c_str() : nullptr, "");
#else
  (void)id, (void)title;
#endif
}

void GtkTrayIcons::set_visible(std::string_view id, bool visible) {
#ifdef QM_HAVE_APPINDICATOR
  if (Indicator* ind = find(id)) {
    app_indicator_set_status(ind->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
#else
  (void)id, (void)visible;
#endif
}

void GtkTrayIcons::set_temp_dir(std::string_view id, std::optional<std::string> path) {
  if (Indicator* ind = find(id)) {
    ind->temp_dir = path ? std::optional<std::filesystem::path>(*path) : std::nullopt;
  }
}

}  // namespace qm::gtk_host
