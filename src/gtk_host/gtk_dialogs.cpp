/*
 * Shows GTK file choosers and message boxes without blocking, and passes each one's result to the
 * callback given with the request. Every shown dialog has a heap record in the table `open_`,
 * keyed by the dialog object, and that record is the user data of its signal handlers. A handler
 * first takes the record out of the table, then releases the dialog, and calls the callback last.
 * `close_all`, which the destructor also runs, takes dialogs down without calling their callbacks.
 */
#include "gtk_host/gtk_dialogs.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.h"

namespace qm::gtk_host {

// A dialog shown and not yet answered. The dialog's handlers have this record as their data; it goes
// out of its owner's table before it answers.
struct GtkDialogs::Open {
  // Points at the owner's own map, so the GtkDialogs object must stay at its address while a
  // dialog is open.
  std::map<GObject*, std::unique_ptr<Open>>* table = nullptr;
  GObject* dialog = nullptr;  // the GtkFileChooserNative or the GtkMessageDialog; a reference held
  bool native = false;
  std::vector<std::string> buttons;
  // One of the two callbacks is set, matching the kind of dialog.
  std::function<void(shell::FileDialogAnswer)> file_done;
  std::function<void(shell::MessageDialogAnswer)> message_done;

  // Off the screen without an answer, its handlers first.
  void close() {
    // Destroying a message box emits "destroy"; with `on_message_destroy` still connected, that
    // would look up a record `close_all` has already moved out of the table.
    g_signal_handlers_disconnect_by_data(dialog, this);
    if (native) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    } else {
      gtk_widget_destroy(GTK_WIDGET(dialog));
    }
    // Destroying a dialog does not drop the reference the record holds, so it is given back here.
    g_object_unref(dialog);
  }
};

namespace {

// The record of `open`, taken out of its table, its handlers off the dialog.
std::unique_ptr<GtkDialogs::Open> take_open(GtkDialogs::Open* open) {
  // The lookup is unchecked: a handler may run only while its record is in the table.
  auto it = open->table->find(open->dialog);
  std::unique_ptr<GtkDialogs::Open> out = std::move(it->second);
  open->table->erase(it);
  // Stops a second answer: the `gtk_widget_destroy` in `on_message_response` would otherwise run
  // `on_message_destroy` with the same record.
  g_signal_handlers_disconnect_by_data(out->dialog, out.get());
  return out;
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<GtkDialogs::Open> state = take_open(static_cast<GtkDialogs::Open*>(data));
  shell::FileDialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    // The caller owns both the list and each name in it, so every name is copied and freed before
    // the list itself goes.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    answer = std::move(paths);
  }
  g_object_unref(state->dialog);
  // By now the table no longer holds this dialog, so the callback can open another one; the local
  // `state` keeps the callback alive during the call.
  state->file_done(std::move(answer));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<GtkDialogs::Open> state = take_open(static_cast<GtkDialogs::Open*>(data));
  shell::MessageDialogAnswer answer;
  // A response is the button's index from `show_message_dialog`. With buttons "Yes" and "No", 1
  // answers "No"; GTK's own responses are negative, such as -4 for closing the box, and leave the
  // answer empty.
  if (response >= 0 && static_cast<std::size_t>(response) < state->buttons.size()) answer = state->buttons[response];
  gtk_widget_destroy(GTK_WIDGET(dialog));
  g_object_unref(state->dialog);
  state->message_done(std::move(answer));
}

// A message box destroyed without a response (with its window): closed without a button.
void on_message_destroy(GtkWidget*, gpointer data) {
  std::unique_ptr<GtkDialogs::Open> state = take_open(static_cast<GtkDialogs::Open*>(data));
  g_object_unref(state->dialog);
  state->message_done(std::nullopt);
}

GtkMessageType message_type(shell::MessageLevel level) {
  switch (level) {
    case shell::MessageLevel::Warning: return GTK_MESSAGE_WARNING;
    case shell::MessageLevel::Error: return GTK_MESSAGE_ERROR;
    default: return GTK_MESSAGE_INFO;
  }
}

}  // namespace

GtkDialogs::GtkDialogs(std::function<GtkWidget*(std::string_view)> window_of) : window_of_(std::move(window_of)) {}

GtkDialogs::~GtkDialogs() { close_all(); }

void GtkDialogs::close_all() {
  // The table is emptied before any dialog is torn down, and the records live in the local map
  // until the loop ends.
  auto open = std::move(open_);
  open_.clear();
  for (auto& [dialog, state] : open) state->close();
}

void GtkDialogs::show_file_dialog(const shell::FileDialogRequest& request,
                                  std::function<void(shell::FileDialogAnswer)> done) {
  GtkWidget* parent = window_of_(request.window);
  const bool save = request.mode == shell::FileDialogRequest::Mode::Save;
  // Save wins over `directory` when a request sets both.
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = request.title ? request.title->c_str() : save ? "Save File" : request.directory ? "Open Folder" : "Open File";
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title, parent != nullptr ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, !save && request.multiple);
  gtk_file_chooser_set_create_folders(fc, request.can_create_directories);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Handled apart because "*.*" would leave out names without a dot.
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // Patterns are case-sensitive: the lower- and the upper-case spelling.
      gtk_file_filter_add_pattern(filter, ("*." + ascii_lower(ext)).c_str());
      std::string upper = ext;
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  if (request.default_path) {
    const std::filesystem::path p(*request.default_path);
    std::error_code ec;
    // The error code overload does not throw; a path that does not exist counts as no directory.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else if (save) {
      // A name to save need not exist yet, so folder and name are set separately: "/tmp/a.pdf"
      // gives "/tmp" and "a.pdf", while a bare "a.pdf" sets only the name.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(fc, p.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto open = std::make_unique<Open>();
  open->table = &open_;
  open->dialog = G_OBJECT(chooser);  // the reference of its making
  open->native = true;
  open->file_done = std::move(done);
  g_signal_connect(chooser, "response", G_CALLBACK(&on_file_response), open.get());
  // Moving the pointer leaves the record at its address, so the data given to the signal stays
  // valid.
  open_.emplace(open->dialog, std::move(open));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDialogs::show_message_dialog(const shell::MessageDialogRequest& request,
                                     std::function<void(shell::MessageDialogAnswer)> done) {
  GtkWidget* parent = window_of_(request.window);
  // The text goes in through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent != nullptr ? GTK_WINDOW(parent) : nullptr,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(request.level), GTK_BUTTONS_NONE, "%s", request.message.c_str());
  if (request.title) {
    gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
    // The dialog named itself by its kind ("Information") as it was made; a screen reader announces
    // the title instead.
    atk_object_set_name(gtk_widget_get_accessible(dialog), request.title->c_str());
  }
  for (std::size_t i = 0; i < request.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<gint>(i));
  }
  // Works on buttons already added, so it follows the loop; Enter then picks the first one.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  auto open = std::make_unique<Open>();
  open->table = &open_;
  // GTK owns the reference of a new top-level window, so the record takes its own.
  open->dialog = G_OBJECT(g_object_ref(dialog));
  open->buttons = request.buttons;
  open->message_done = std::move(done);
  g_signal_connect(dialog, "response", G_CALLBACK(&on_message_response), open.get());
  g_signal_connect(dialog, "destroy", G_CALLBACK(&on_message_destroy), open.get());
  open_.emplace(open->dialog, std::move(open));
  gtk_widget_show_all(dialog);
}

}  // namespace qm::gtk_host
