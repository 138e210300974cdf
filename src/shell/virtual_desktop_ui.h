// The headless stand-ins for the desktop's menus, tray and dialogs, used by the headless host and the
// tests' scripted host:
//   VirtualMenus       keeps the menu of the last popup (its window, place and snapshot) and the menu bars,
//                      so that a test can activate one of their entries as the user would;
//   VirtualTrayIcons   keeps every tray icon's state by id;
//   QueuedDialogs      answers each dialog with the next queued answer, in order; with none left it
//                      answers cancelled (null). It keeps the requests it was shown.
// Threads: like the interfaces they stand in for, main thread only; the accessors for tests too.
#pragma once

#include <deque>
#include <map>
#include <variant>

#include "shell/dialogs.h"
#include "shell/native_menus.h"
#include "shell/tray_icons.h"

namespace qm::shell {

class VirtualMenus final : public NativeMenus {
 public:
  struct Shown {
    std::string window;
    std::vector<MenuNode> items;
    std::optional<PhysicalPosition> at;
    MenuActivation activate;
  };
  void popup(std::string_view window, const std::vector<MenuNode>& items, std::optional<PhysicalPosition> at,
             MenuActivation activate) override;

  void set_menu_bar(std::string_view window, std::optional<std::vector<MenuNode>> items,
                    MenuBarActivation activate) override;

  const std::optional<Shown>& last_popup() const { return last_; }
  // Activates the entry `rid` of the last popup, as a click on it would; false when there is none.
  bool activate(std::uint64_t rid);

  struct Bar {
    std::vector<MenuNode> items;
    MenuBarActivation activate;
  };
  // The bar `window` shows: its own, else the application's; null when it shows none.
  const Bar* menu_bar(std::string_view window) const;
  // Activates the entry `rid` of the bar `window` shows, as a click on it would; false when there is none.
  bool activate_in_bar(std::string_view window, std::uint64_t rid);

 private:
  std::optional<Shown> last_;
  std::map<std::string, Bar, std::less<>> bars_;  // by window; "" the application's
};

class VirtualTrayIcons final : public TrayIcons {
 public:
  struct Icon {
    std::shared_ptr<const ImageResource> icon;
    std::optional<std::vector<MenuNode>> menu;
    MenuActivation activate;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::optional<std::string> temp_dir;
    bool visible = true;
  };
  void make(std::string_view id) override;
  void remove(std::string_view id) override;
  void set_icon(std::string_view id, std::shared_ptr<const ImageResource> icon) override;
  void set_menu(std::string_view id, std::optional<std::vector<MenuNode>> items, MenuActivation activate) override;
  void set_tooltip(std::string_view id, std::optional<std::string> tooltip) override;
  void set_title(std::string_view id, std::optional<std::string> title) override;
  void set_visible(std::string_view id, bool visible) override;
  void set_temp_dir(std::string_view id, std::optional<std::string> path) override;

  const Icon* find(std::string_view id) const;

 private:
  Icon* edit(std::string_view id);
  std::map<std::string, Icon, std::less<>> icons_;
};

class QueuedDialogs final : public Dialogs {
 public:
  struct Cancel {};
  struct Paths {
    std::vector<std::string> paths;
  };
  struct Button {
    std::string label;
  };
  using Answer = std::variant<Cancel, Paths, Button>;

  void show_file_dialog(const FileDialogRequest& request, std::function<void(FileDialogAnswer)> done) override;
  void show_message_dialog(const MessageDialogRequest& request, std::function<void(MessageDialogAnswer)> done) override;

  // The answer of the next dialog. A file dialog given a Button, or a message given Paths, is cancelled.
  void enqueue(Answer answer) { answers_.push_back(std::move(answer)); }
  const std::vector<FileDialogRequest>& file_requests() const { return file_requests_; }
  const std::vector<MessageDialogRequest>& message_requests() const { return message_requests_; }

 private:
  Answer next();
  std::deque<Answer> answers_;
  std::vector<FileDialogRequest> file_requests_;
  std::vector<MessageDialogRequest> message_requests_;
};

}  // namespace qm::shell
