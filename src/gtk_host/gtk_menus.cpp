/*
 * Menu snapshots are turned into live GTK widgets by one shared path: fill_menu_shell makes a
 * widget per node, recurses through build_gtk_menu for submenus, and ties each other non-separator
 * item to a heap record holding its own copy of the activation. Context menus and menu bars differ
 * only in where the filled shell is put and who keeps it. The class holds one reference on its
 * current popup and on each bar it placed, and gives both up through drop_widget. Bar snapshots
 * are kept by label apart from the widgets, so a bar can be rebuilt whenever a window or its menu
 * changes.
 */
#include "gtk_host/gtk_menus.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "core/command_error.h"
#include "shell/plugins/image_resource.h"

namespace qm::gtk_host {
namespace {

// One record per connected item, owned by the signal connection: free_activation deletes it when
// the handler goes away, so no item depends on the caller's activation staying alive.
struct Activation {
  shell::MenuActivation activate;
  std::uint64_t rid;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  // A copy: the activation may replace the menu this item belongs to.
  shell::MenuActivation activate = a->activate;
  // The rid is read before the callback is entered, so nothing touches the record afterwards, when
  // it may already be freed.
  if (activate) activate(a->rid);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// "CmdOrCtrl+Shift+Q" as a GDK key and modifiers; key 0 when the text names no key.
std::pair<guint, GdkModifierType> parse_accelerator(std::string_view text) {
  guint key = 0;
  unsigned mods = 0;
  std::size_t start = 0;
  // The bound is inclusive and start moves past each '+', so the last token ends the loop. For
  // "CmdOrCtrl+Shift+Q" (17 characters) the tokens start at 0, 10 and 16, then start becomes 18.
  // Empty tokens are skipped, and if several tokens name keys the last one wins.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('+', start), text.size());
    const std::string token(text.substr(start, end - start));
    const std::string lower = ascii_lower(token);
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control") {
      mods |= GDK_CONTROL_MASK;
    } else if (lower == "shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (lower == "alt" || lower == "option") {
      mods |= GDK_MOD1_MASK;
    } else if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta") {
      mods |= GDK_SUPER_MASK;
    } else if (token.size() == 1) {
      // The letter is lowered because Shift is carried in the modifiers: both "Shift+Q" and
      // "Shift+q" give the keyval of q with GDK_SHIFT_MASK.
      key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(ascii_lower(token[0]))));
    } else if (!token.empty()) {
      // GDK key names are case-sensitive, so apart from the two aliases the token is passed as
      // written: "F5" is found, "f5" is not. An unknown name comes back as VoidSymbol and is
      // mapped to 0, the caller's sign to show no accelerator.
      key = gdk_keyval_from_name(lower == "enter" ? "Return" : lower == "esc" ? "Escape" : token.c_str());
      if (key == GDK_KEY_VoidSymbol) key = 0;
    }
    start = end + 1;
  }
  return {key, static_cast<GdkModifierType>(mods)};
}

GtkWidget* item_widget(const shell::MenuNode& node) {
  switch (node.kind) {
    case shell::MenuNode::Kind::Separator:
      return gtk_separator_menu_item_new();
    case shell::MenuNode::Kind::Check: {
      GtkWidget* item = gtk_check_menu_item_new_with_label(node.text.c_str());
      // Setting the state can emit "activate". It happens here, before fill_menu_shell connects
      // the handler, so building a checked item does not report a click.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
      return item;
    }
    // Submenu nodes also take this path; their child menu is attached later by fill_menu_shell.
    default:
      break;
  }
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* image = nullptr;
  // Pixels take precedence over the icon name. If pixels are given but pixbuf_of refuses them, the
  // entry gets no image and the name is not tried.
  if (node.icon) {
    if (GdkPixbuf* pixbuf = pixbuf_of(*node.icon)) {
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
      // The image takes its own reference on the pixbuf, so both local references can be dropped
      // below. If scaling fails, the unscaled pixbuf is shown.
      image = gtk_image_new_from_pixbuf(scaled != nullptr ? scaled : pixbuf);
      if (scaled != nullptr) g_object_unref(scaled);
      g_object_unref(pixbuf);
    }
  } else if (node.icon_name) {
    image = gtk_image_new_from_icon_name(node.icon_name->c_str(), GTK_ICON_SIZE_MENU);
  }
  if (image != nullptr) gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  GtkWidget* label = gtk_accel_label_new(node.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  if (node.accelerator) {
    const auto [key, mods] = parse_accelerator(*node.accelerator);
    // This only sets the text drawn beside the label; it installs no key handling.
    if (key != 0) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

}  // namespace

GdkPixbuf* pixbuf_of(const shell::ImageResource& image) {
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  // The width limit keeps the stride within an int, as GdkPixbuf needs, and the size test ensures
  // that it never reads past the pixels. A 16 by 16 image has a stride of 64 and must hold exactly
  // 1024 bytes.
  if (image.width == 0 || image.height == 0 || image.width > G_MAXINT / 4 || image.height > G_MAXINT ||
      image.rgba.size() != stride * image.height) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf may outlive the image it was made from.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

namespace {

// Adds the entries of `items` to the menu or menu bar `menu_shell`.
void fill_menu_shell(GtkWidget* menu_shell, const std::vector<shell::MenuNode>& items,
                     const shell::MenuActivation& activate) {
  for (const auto& node : items) {
    GtkWidget* item = item_widget(node);
    gtk_widget_set_sensitive(item, node.enabled);
    if (node.kind == shell::MenuNode::Kind::Submenu) {
      GtkWidget* submenu = build_gtk_menu(node.children, activate);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      g_object_unref(submenu);  // the item holds it now
    } else if (node.kind != shell::MenuNode::Kind::Separator) {
      g_signal_connect_data(item, "activate", G_CALLBACK(&on_activate), new Activation{activate, node.rid},
                            &free_activation, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_shell), item);
  }
  // For a GtkMenu this shows the children but not the menu itself, which popup relies on when it
  // tests visibility; a menu bar becomes visible as well.
  gtk_widget_show_all(menu_shell);
}

// Destroying makes GTK let go of the widget (its parent, its children, its handlers), and the
// unref then gives up our own reference. The order matters: after the unref the pointer may be
// dangling.
void drop_widget(GtkWidget* widget) {
  gtk_widget_destroy(widget);
  g_object_unref(widget);
}

}  // namespace

GtkWidget* build_gtk_menu(const std::vector<shell::MenuNode>& items, const shell::MenuActivation& activate) {
  GtkWidget* menu = gtk_menu_new();
  // A new menu may start with a floating reference; sinking it gives the caller a real one to
  // release.
  g_object_ref_sink(menu);
  fill_menu_shell(menu, items, activate);
  return menu;
}

GtkNativeMenus::GtkNativeMenus(std::function<GtkWidget*(std::string_view)> window_of,
                               std::function<std::vector<std::string>()> labels)
    : window_of_(std::move(window_of)), labels_(std::move(labels)) {}

GtkNativeMenus::~GtkNativeMenus() {
  if (menu_ != nullptr) drop_widget(menu_);
  for (auto& [label, bar] : shown_bars_) drop_widget(bar);
}

GtkWidget* GtkNativeMenus::shown_bar(std::string_view label) const {
  auto it = shown_bars_.find(label);
  if (it == shown_bars_.end() || window_of_(label) == nullptr) return nullptr;
  // The map may still hold a bar whose window was destroyed. Such a bar no longer has that window
  // as its toplevel, so it is not reported, even if a new window has taken the label.
  return gtk_widget_get_toplevel(it->second) == window_of_(label) ? it->second : nullptr;
}

void GtkNativeMenus::show_bar(const std::string& label) {
  // The old bar goes before any early return, so a label whose window is gone or which has no menu
  // left ends up without a bar or a stale entry.
  if (auto it = shown_bars_.find(label); it != shown_bars_.end()) {
    drop_widget(it->second);
    shown_bars_.erase(it);
  }
  GtkWidget* window = window_of_(label);
  if (window == nullptr) return;
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
  if (content == nullptr || !GTK_IS_BOX(content)) return;
  auto own = own_bars_.find(label);
  const BarMenu* menu = own != own_bars_.end() ? &own->second : app_bar_ ? &*app_bar_ : nullptr;
  if (menu == nullptr) return;
  GtkWidget* bar = gtk_menu_bar_new();
  g_object_ref_sink(bar);
  // The activation and label are captured by value, because the stored BarMenu can be replaced
  // while the bar's callback is running.
  fill_menu_shell(bar, menu->items, [activate = menu->activate, label](std::uint64_t rid) {
    if (activate) activate(label, rid);
  });
  gtk_box_pack_start(GTK_BOX(content), bar, FALSE, FALSE, 0);
  // Packing appends the bar after the page; moving it to index 0 puts it above.
  gtk_box_reorder_child(GTK_BOX(content), bar, 0);
  shown_bars_.emplace(label, bar);
}

void GtkNativeMenus::set_menu_bar(std::string_view window, std::optional<std::vector<shell::MenuNode>> items,
                                  shell::MenuBarActivation activate) {
  std::optional<BarMenu> menu;
  // An absent list removes the bar, while a present but empty list is still a bar and hides the
  // application's.
  if (items) menu = BarMenu{std::move(*items), std::move(activate)};
  if (window.empty()) {
    app_bar_ = std::move(menu);
    // Every window without a bar of its own shows the application's.
    for (const auto& label : labels_ ? labels_() : std::vector<std::string>{}) {
      if (own_bars_.find(label) == own_bars_.end()) show_bar(label);
    }
    return;
  }
  const std::string label(window);
  // Nothing is stored for a label without a live window.
  if (window_of_(label) == nullptr) return;
  if (menu) {
    own_bars_.insert_or_assign(label, std::move(*menu));
  } else if (auto it = own_bars_.find(label); it != own_bars_.end()) {
    own_bars_.erase(it);
  }
  // After an own bar is erased, this falls back to the application's bar, if there is one.
  show_bar(label);
}

void GtkNativeMenus::window_added(std::string_view label) {
  // As the shell keeps the menus by label, a new window of a label used before shows that label's bar.
  show_bar(std::string(label));
}

namespace {

// The pointer of the window's display, or null.
GdkDevice* pointer_of(GdkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

// Where the pointer is over `window` now, in its logical pixels, kept inside the window; nothing without
// a pointer.
std::optional<GdkPoint> pointer_over(GdkWindow* window, GdkDevice* pointer) {
  if (pointer == nullptr) return std::nullopt;
  int x = 0, y = 0;
  gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
  const int width = std::max(1, gdk_window_get_width(window));
  const int height = std::max(1, gdk_window_get_height(window));
  // The position can lie outside the window: in one 800 wide, x = -5 becomes 0 and x = 900 becomes
  // 799. The minimum size of 1 above keeps the upper bound from falling below 0.
  return GdkPoint{std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1)};
}

// The event a popup is opened by: the one GTK is handling, else a button press of the pointer at `place`
// in `window`, made for the popup (a request from the page comes long after the click that led to it).
// The caller frees it.
GdkEvent* trigger_event(GdkWindow* window, GdkDevice* pointer, GdkPoint place) {
  // GTK returns a copy of the current event, which is why the caller frees the result in either
  // case.
  if (GdkEvent* current = gtk_get_current_event()) return current;
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = place.x;
  event->button.y = place.y;
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(window, place.x, place.y, &root_x, &root_y);
  event->button.x_root = root_x;
  event->button.y_root = root_y;
  event->button.button = GDK_BUTTON_SECONDARY;
  if (pointer != nullptr) gdk_event_set_device(event, pointer);
  return event;
}

}  // namespace

void GtkNativeMenus::popup(std::string_view window, const std::vector<shell::MenuNode>& items,
                           std::optional<shell::PhysicalPosition> at, shell::MenuActivation activate) {
  // Each check that can refuse the request comes before the previous menu is dropped, so a refusal
  // here leaves that menu in place.
  GtkWidget* parent = window_of_(window);
  if (parent == nullptr) throw map_framework_error("window not found");
  GdkWindow* gdk_window = gtk_widget_get_window(parent);
  if (gdk_window == nullptr || !gtk_widget_get_mapped(parent)) {
    throw map_framework_error("the menu cannot be shown: its window is not on the screen");
  }
  GdkDevice* pointer = pointer_of(gdk_window);
  std::optional<GdkPoint> place;
  if (at) {
    // GDK places in logical pixels of the window.
    const int scale = std::max(1, gtk_widget_get_scale_factor(parent));
    // Integer division: at scale 2, (301, 150) becomes (150, 75). Unlike the pointer's position, a
    // given place is not clamped to the window.
    place = GdkPoint{at->x / scale, at->y / scale};
  } else {
    place = pointer_over(gdk_window, pointer);
    if (!place) throw map_framework_error("the menu cannot be shown: there is no pointer to show it at");
  }
  if (menu_ != nullptr) {
    drop_widget(menu_);
    menu_ = nullptr;
  }
  menu_ = build_gtk_menu(items, activate);
  gtk_menu_attach_to_widget(GTK_MENU(menu_), parent, nullptr);
  // A one-pixel rectangle stands for the point; matching north-west gravities put the menu's top
  // left corner there.
  const GdkRectangle rect{place->x, place->y, 1, 1};
  GdkEvent* trigger = trigger_event(gdk_window, pointer, *place);
  gtk_menu_popup_at_rect(GTK_MENU(menu_), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // GTK gives up on a menu whose grab of the pointer and keyboard fails; the caller hears so.
  if (!gtk_widget_get_visible(menu_)) {
    drop_widget(menu_);
    menu_ = nullptr;
    throw map_framework_error("the menu could not be shown");
  }
}

}  // namespace qm::gtk_host
