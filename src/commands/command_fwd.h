// The names a command header needs to declare its handlers (`shell::Reply f(shell::CommandCall&)`),
// without the definitions of commands/command_call.h, which only the handlers' own sources and the
// dispatch table include.
#pragma once

#include "shell/invoke_fwd.h"

namespace qm::shell {

class App;
struct CommandCall;

}  // namespace qm::shell
