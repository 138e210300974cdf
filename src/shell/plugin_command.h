// Plugin commands: the commands of the shell's plugins that pages invoke under the key "plugin:<plugin>|
// <command>". Each plugin brings its commands when it is registered with the application builder (the
// core plugins "event" and "resources" are brought by the App itself); the App runs a command only after
// the command authority allowed its key, and answers "Command {key} not found" for a key no plugin
// registered.
//
// A handler takes the call over and answers its responder exactly once, at once or later from another
// thread. The registry is filled before the App runs and is read-only afterwards, so look-ups take no lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"

namespace qm::shell {

class App;

using PluginCommandHandler = std::function<void(App& app, InvokeRequest request)>;

struct PluginCommand {
  std::string name;  // the command name, without the "plugin:<plugin>|" prefix
  PluginCommandHandler handler;
};

// "plugin:" + plugin + "|" + command.
std::string plugin_command_key(std::string_view plugin, std::string_view command);

class PluginCommands {
 public:
  // A second command under the same key replaces the first.
  void add(std::string_view plugin, PluginCommand command);
  const PluginCommandHandler* find(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, PluginCommandHandler, std::less<>> handlers_;
};

// What a command body does with a call: returns the reply, or throws CommandError (rejects with {code,
// message}), json::InvalidArgs or TextRejection (reject with their text). Anything else that escapes is a
// fault: it is logged and answered with CommandError "internal".
using PluginCommandBody = std::function<Reply(App& app, const InvokeRequest& request)>;

// Runs the body on the calling thread (the main thread) and answers with its reply.
PluginCommand inline_plugin_command(std::string name, PluginCommandBody body);
// Runs the body as a task on the task runtime; for bodies that wait.
PluginCommand task_plugin_command(std::string name, PluginCommandBody body);

// Runs `start` on the calling thread; it takes the responder out of the call to answer later (from any
// thread). What it throws before that is answered like a body's exception.
using DeferredPluginBody = std::function<void(App& app, InvokeRequest& request)>;
PluginCommand deferred_plugin_command(std::string name, DeferredPluginBody start);

// The reply of a body that answers one string: the string as a JSON text.
OkJson ok_text(std::string_view text);
// The reply of a body that answers a boolean.
OkJson ok_bool(bool value);

// The reply of a body, with the exceptions above turned into their rejections.
Reply run_plugin_body(App& app, const InvokeRequest& request, const PluginCommandBody& body);

}  // namespace qm::shell
