/*
 * Turns the page's JSON requests for file choosers and message boxes into request structs for the
 * host's dialogs, and the answers back into replies. Options are checked first, while the call
 * still holds its responder, so a bad option throws before a dialog is shown. The responder then
 * moves into a callback that answers once the dialog is done.
 */
#include "shell/plugins/dialog_plugin.h"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/utf8.h"
#include "json/command_args.h"
#include "shell/app.h"
#include "shell/desktop_ui.h"
#include "shell/ok_encoded.h"

namespace qm::shell {
namespace {

// Takes exactly count labels in the order given: for 2, ["Save", "Drop"] passes and a list of
// three throws. A single label may come as a plain text or as a list of one.
std::vector<std::string> labels_of(const nlohmann::json& value, std::size_t count) {
  std::vector<std::string> out;
  if (count == 1 && value.is_string()) return {value.get<std::string>()};
  if (!value.is_array() || value.size() != count) throw std::invalid_argument("wrong number of button labels");
  for (const auto& v : value) {
    if (!v.is_string()) throw std::invalid_argument("a button label is not a text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// An absent key and an explicit null both mean not given; a value of another type is refused
// rather than converted.
std::optional<std::string> text_option(const nlohmann::json& o, std::string_view key, std::string_view cmd) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw json::InvalidArgs(key, cmd, "expected a text");
  return it->get<std::string>();
}

bool bool_option(const nlohmann::json& o, std::string_view key, bool fallback, std::string_view cmd) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw json::InvalidArgs(key, cmd, "expected a boolean");
  return it->get<bool>();
}

// Missing options read as an empty object. "multiple" and "directory" are read only for Open; for
// Save they keep the request struct's own defaults whatever the page sends.
FileDialogRequest file_request(const InvokeRequest& request, FileDialogRequest::Mode mode) {
  const nlohmann::json o =
      json::CommandArgs(request.cmd, request.body).optional<nlohmann::json>("options").value_or(nlohmann::json::object());
  if (!o.is_object()) throw json::InvalidArgs("options", request.cmd, "expected an object");
  FileDialogRequest r;
  r.mode = mode;
  r.window = request.window;
  r.title = text_option(o, "title", request.cmd);
  r.default_path = text_option(o, "defaultPath", request.cmd);
  r.can_create_directories = bool_option(o, "canCreateDirectories", true, request.cmd);
  if (mode == FileDialogRequest::Mode::Open) {
    r.multiple = bool_option(o, "multiple", false, request.cmd);
    r.directory = bool_option(o, "directory", false, request.cmd);
  }
  if (auto it = o.find("filters"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) throw json::InvalidArgs("filters", request.cmd, "expected a list of filters");
    for (const auto& f : *it) {
      // is_object comes first because value() throws the library's own type error on anything
      // else. A missing key yields null, which fails the type test, so it is refused like a wrong
      // type.
      if (!f.is_object() || !f.value("name", nlohmann::json()).is_string() || !f.value("extensions", nlohmann::json()).is_array()) {
        throw json::InvalidArgs("filters", request.cmd, "expected {\"name\", \"extensions\"}");
      }
      // f is const, and operator[] on a const object requires the key to exist; the check above
      // ensures that.
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) throw json::InvalidArgs("filters", request.cmd, "an extension is not a text");
        filter.extensions.push_back(e.get<std::string>());
      }
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

// The answer of a file dialog as the page gets it: null, one path, or a list when several may be chosen.
// The page reaches the chosen files through these texts, so a path that is not UTF-8 (a name in ISO-8859-1
// from an old archive) refuses the answer: the same bytes with U+FFFD in place of what is not UTF-8 would
// name another file.
Reply answer_paths(const FileDialogAnswer& answer, bool as_list) {
  if (!answer || answer->empty()) return ok_null();
  for (const std::string& path : *answer) {
    if (!is_valid_utf8(path)) return RejectText{"Chosen path is not valid Unicode"};
  }
  // The shape follows the request, not the number of files: one file chosen with multiple
  // selection on is a list of one.
  return as_list ? ok_encoded(*answer) : ok_encoded(answer->front());
}

// Shows a dialog with the responder taken out of the call: the dialog answers it later, on the main thread.
// When showing fails the responder goes back into the call, which then answers the failure.
template <class Show>
void with_responder(InvokeRequest& request, Show&& show) {
  // Held by both this function and the dialog's callback, so that it can still be handed back
  // after a throw.
  auto responder = std::make_shared<Responder>(std::move(request.responder));
  try {
    show(responder);
  } catch (...) {
    // A responder that has already answered stays out of the call, so the failure is not answered
    // a second time.
    if (responder->pending()) request.responder = std::move(*responder);
    throw;
  }
}

PluginCommand file_dialog(std::string name, FileDialogRequest::Mode mode) {
  return deferred_plugin_command(std::move(name), [mode](App& app, InvokeRequest& request) {
    // Must run before the responder is taken, so that bad options are reported through the call
    // itself.
    FileDialogRequest r = file_request(request, mode);
    // Copied out because the callback may run after r is gone.
    const bool as_list = r.multiple;
    with_responder(request, [&](std::shared_ptr<Responder> responder) {
      dialogs_of(app.host()).show_file_dialog(r, [responder, as_list](FileDialogAnswer answer) {
        responder->respond(answer_paths(answer, as_list));
      });
    });
  });
}

}  // namespace

std::vector<std::string> message_buttons(const nlohmann::json& buttons) {
  if (buttons.is_null()) return {"Ok"};
  if (buttons.is_string()) {
    const auto name = buttons.get<std::string>();
    if (name == "Ok") return {"Ok"};
    if (name == "OkCancel") return {"Ok", "Cancel"};
    if (name == "YesNo") return {"Yes", "No"};
    if (name == "YesNoCancel") return {"Yes", "No", "Cancel"};
    throw std::invalid_argument(fmt::format("unknown button set `{}`", name));
  }
  // Exactly one key is accepted, and it selects the label count: {"OkCustom": "Save"} gives the
  // one label Save. Other objects, and other types such as numbers, reach the final throw.
  if (buttons.is_object() && buttons.size() == 1) {
    const auto it = buttons.begin();
    const std::string& key = it.key();
    const nlohmann::json& value = it.value();
    if (key == "OkCustom") return labels_of(value, 1);
    if (key == "OkCancelCustom") return labels_of(value, 2);
    if (key == "YesNoCancelCustom") return labels_of(value, 3);
  }
  throw std::invalid_argument(fmt::format("unknown buttons `{}`", buttons.dump()));
}

std::vector<PluginCommand> dialog_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(file_dialog("open", FileDialogRequest::Mode::Open));
  out.push_back(file_dialog("save", FileDialogRequest::Mode::Save));
  out.push_back(deferred_plugin_command("message", [](App& app, InvokeRequest& request) {
    const json::CommandArgs args(request.cmd, request.body);
    MessageDialogRequest r;
    r.window = request.window;
    r.message = args.required<std::string>("message");
    r.title = args.optional<std::string>("title");
    // A missing kind becomes info, while an unknown text is refused below.
    const auto kind = args.optional<std::string>("kind").value_or("info");
    if (kind == "info") {
      r.level = MessageLevel::Info;
    } else if (kind == "warning") {
      r.level = MessageLevel::Warning;
    } else if (kind == "error") {
      r.level = MessageLevel::Error;
    } else {
      throw json::InvalidArgs("kind", request.cmd, fmt::format("unknown message kind `{}`", kind));
    }
    // message_buttons knows nothing of the command, so its error is rethrown with the argument and
    // command named. Missing buttons become JSON null, which it maps to the single label Ok.
    try {
      r.buttons = message_buttons(args.optional<nlohmann::json>("buttons").value_or(nullptr));
    } catch (const std::invalid_argument& e) {
      throw json::InvalidArgs("buttons", request.cmd, e.what());
    }
    with_responder(request, [&](std::shared_ptr<Responder> responder) {
      dialogs_of(app.host()).show_message_dialog(r, [responder](MessageDialogAnswer answer) {
        responder->respond(ok_encoded(answer));  // null when cancelled
      });
    });
  }));
  return out;
}

}  // namespace qm::shell
