/*
 * Keeps menus, tray icons and dialog requests in memory in place of a real desktop. Menu
 * activation first looks the entry up in the stored items, then runs the callback stored with
 * them. Tray setters go through edit(), and both kinds of dialog draw from one answer queue
 * through next().
 */
#include "shell/virtual_desktop_ui.h"

#include "core/command_error.h"

namespace qm::shell {
namespace {

// Searches the whole tree, but a submenu itself does not count as an entry: for submenu 5
// containing item 7, only 7 is found.
bool holds(const std::vector<MenuNode>& items, std::uint64_t rid) {
  for (const auto& n : items) {
    if ((n.rid == rid && n.kind != MenuNode::Kind::Submenu) || holds(n.children, rid)) return true;
  }
  return false;
}

}  // namespace

void VirtualMenus::popup(std::string_view window, const std::vector<MenuNode>& items,
                         std::optional<PhysicalPosition> at, MenuActivation activate) {
  last_ = Shown{std::string(window), items, at, std::move(activate)};
}

bool VirtualMenus::activate(std::uint64_t rid) {
  // The popup stays stored after an activation, so its entries can be activated again.
  if (!last_ || !holds(last_->items, rid)) return false;
  // A copy: the activation may show another popup.
  MenuActivation activation = last_->activate;
  if (activation) activation(rid);
  return true;
}

void VirtualMenus::set_menu_bar(std::string_view window, std::optional<std::vector<MenuNode>> items,
                                MenuBarActivation activate) {
  if (!items) {
    if (auto it = bars_.find(window); it != bars_.end()) bars_.erase(it);
    return;
  }
  bars_.insert_or_assign(std::string(window), Bar{std::move(*items), std::move(activate)});
}

const VirtualMenus::Bar* VirtualMenus::menu_bar(std::string_view window) const {
  if (auto it = bars_.find(window); it != bars_.end()) return &it->second;
  // Falls back to the application's bar only when the window has no bar of its own; a bar with an
  // empty item list still takes precedence.
  if (auto it = bars_.find(std::string_view()); it != bars_.end()) return &it->second;
  return nullptr;
}

bool VirtualMenus::activate_in_bar(std::string_view window, std::uint64_t rid) {
  const Bar* bar = menu_bar(window);
  if (bar == nullptr || !holds(bar->items, rid)) return false;
  MenuBarActivation activation = bar->activate;  // a copy: the activation may replace the bar
  // The bar pointer must not be used after this call, as replacing or removing the bar invalidates
  // what it points to.
  if (activation) activation(std::string(window), rid);
  return true;
}

// Making an id that already exists resets it to a blank, visible icon.
void VirtualTrayIcons::make(std::string_view id) { icons_.insert_or_assign(std::string(id), Icon{}); }
void VirtualTrayIcons::remove(std::string_view id) {
  if (auto it = icons_.find(id); it != icons_.end()) icons_.erase(it);
}

// Null for an unknown id, which is how the setters below come to ignore it.
VirtualTrayIcons::Icon* VirtualTrayIcons::edit(std::string_view id) {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : &it->second;
}

const VirtualTrayIcons::Icon* VirtualTrayIcons::find(std::string_view id) const {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : &it->second;
}

void VirtualTrayIcons::set_icon(std::string_view id, std::shared_ptr<const ImageResource> icon) {
  if (Icon* i = edit(id)) i->icon = std::move(icon);
}
void VirtualTrayIcons::set_menu(std::string_view id, std::optional<std::vector<MenuNode>> items,
                                MenuActivation activate) {
  if (Icon* i = edit(id)) {
    i->menu = std::move(items);
    // Replaced together with the menu, even when there is none, so no callback of an earlier menu
    // remains.
    i->activate = std::move(activate);
  }
}
void VirtualTrayIcons::set_tooltip(std::string_view id, std::optional<std::string> tooltip) {
  if (Icon* i = edit(id)) i->tooltip = std::move(tooltip);
}
void VirtualTrayIcons::set_title(std::string_view id, std::optional<std::string> title) {
  if (Icon* i = edit(id)) i->title = std::move(title);
}
void VirtualTrayIcons::set_visible(std::string_view id, bool visible) {
  if (Icon* i = edit(id)) i->visible = visible;
}
void VirtualTrayIcons::set_temp_dir(std::string_view id, std::optional<std::string> path) {
  if (Icon* i = edit(id)) i->temp_dir = std::move(path);
}

QueuedDialogs::Answer QueuedDialogs::next() {
  if (answers_.empty()) return Cancel{};
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

void QueuedDialogs::show_file_dialog(const FileDialogRequest& request, std::function<void(FileDialogAnswer)> done) {
  file_requests_.push_back(request);
  // Taken off the queue before done() runs, so done() may itself show another dialog and gets the
  // following answer.
  Answer a = next();
  // An answer of the wrong kind is still used up: with a Button and then Paths queued, the first
  // file dialog is cancelled and the second gets the paths.
  if (auto* paths = std::get_if<Paths>(&a)) {
    done(paths->paths);
  } else {
    done(std::nullopt);
  }
}

void QueuedDialogs::show_message_dialog(const MessageDialogRequest& request,
                                          std::function<void(MessageDialogAnswer)> done) {
  message_requests_.push_back(request);
  Answer a = next();
  if (auto* button = std::get_if<Button>(&a)) {
    // Runs before this method returns, not later from an event loop.
    done(button->label);
  } else {
    done(std::nullopt);
  }
}

}  // namespace qm::shell
