// The names a command header needs to declare its handlers (`shell::Reply f(commands::CommandCall&)`, and
// CommandHandler for a pointer to one),
// without the definitions of commands/command_call.h, which only the handlers' own sources and the
// dispatch table include.
#pragma once

#include "shell/invoke_fwd.h"

namespace qm::shell {
class App;
}  // namespace qm::shell

namespace qm::commands {

struct CommandCall;

// A command's wrapper: decodes the arguments, runs the body and returns the reply. Throwing CommandError
// rejects with {code, message}; throwing TextRejection rejects with the text.
using CommandHandler = shell::Reply (*)(CommandCall& call);

}  // namespace qm::commands
