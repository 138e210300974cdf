// GtkDialogs: the window host's dialogs. File choosers are GtkFileChooserNative, so that the desktop portal
// shows them where one runs (and GTK's own chooser elsewhere); message boxes are GtkMessageDialogs with one
// button per label, named for a screen reader by their title when they have one. Both are modal to the calling window and answer when the user is done; a message box
// that goes with its window answers none. The dialogs still open when the host goes are closed without an
// answer (close_all, and the destructor).
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "shell/dialogs.h"

namespace qm::gtk_host {

class GtkDialogs final : public shell::Dialogs {
 public:
  // `window_of` answers the GtkWindow of a live window's label, or null (the dialog then has no parent).
  explicit GtkDialogs(std::function<GtkWidget*(std::string_view label)> window_of);
  ~GtkDialogs() override;
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  // Closes every dialog still open; their callers get no answer.
  void close_all();

  void show_file_dialog(const shell::FileDialogRequest& request,
                        std::function<void(shell::FileDialogAnswer)> done) override;
  void show_message_dialog(const shell::MessageDialogRequest& request,
                           std::function<void(shell::MessageDialogAnswer)> done) override;

  struct Open;

 private:
  std::function<GtkWidget*(std::string_view)> window_of_;
  // The dialogs shown and not yet answered, by their GtkFileChooserNative or GtkMessageDialog.
  std::map<GObject*, std::unique_ptr<Open>> open_;
};

}  // namespace qm::gtk_host
