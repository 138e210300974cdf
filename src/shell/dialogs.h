// Dialogs: the file choosers and message boxes the page asks for, as the hosts show them. The window host
// shows GTK dialogs over the calling window (the file chooser through the desktop portal where one runs);
// the headless host answers from a queue of given answers (QueuedDialogs, virtual_desktop_ui.h). A
// dialog is shown without blocking the caller: its answer comes back through `done`, once, on the main
// thread.
//
// Threads: show_* are called on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogRequest {
  enum class Mode { Open, Save };
  Mode mode = Mode::Open;
  std::string window;                       // the calling window's label
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;  // a folder to start in, or a file to propose
  bool multiple = false;                    // open only
  bool directory = false;                   // open only: choose folders
  bool can_create_directories = true;
};
// The chosen paths; none: the dialog was cancelled.
using FileDialogAnswer = std::optional<std::vector<std::string>>;

enum class MessageLevel { Info, Warning, Error };

struct MessageDialogRequest {
  std::string window;
  std::string message;
  std::optional<std::string> title;
  MessageLevel level = MessageLevel::Info;
  std::vector<std::string> buttons;  // their labels, the affirmative one first, at least one
};
// The label of the pressed button; none: the dialog was closed without one.
using MessageDialogAnswer = std::optional<std::string>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show_file_dialog(const FileDialogRequest& request, std::function<void(FileDialogAnswer)> done) = 0;
  virtual void show_message_dialog(const MessageDialogRequest& request,
                                   std::function<void(MessageDialogAnswer)> done) = 0;
};

// The dialogs of a host that has none: every dialog is answered as cancelled at once.
Dialogs& no_dialogs();

}  // namespace qm::shell
