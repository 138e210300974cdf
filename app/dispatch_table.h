// The IPC dispatch table: the 250 command names the web application may call, each with its mode (answered
// inline on the calling thread, or as a task on the task runtime), its failure style (what the caller sees
// when the blocking work itself fails) and its handler, and `dispatch_ipc_command`, which picks the row by
// exact name and runs it. This is the one place that knows every command module.
//
// The table is fixed at build time and never locked. dispatch_ipc_command is called by the shell on the
// main thread; inline handlers run there, task handlers on the task runtime.
#pragma once

#include <span>
#include <string_view>

#include "commands/command_call.h"

namespace qm::app {

// The rows in their documented order (inline commands, then the task commands by owning subsystem).
std::span<const commands::CommandSpec> command_table();
// The row of exactly this name (byte for byte), or nullptr. Allocates nothing.
const commands::CommandSpec* find_command(std::string_view name);

// The shell's invoke handler. Returns false, leaving `request` untouched, when the name is not in the table
// (the shell then answers "Command {} not found"); otherwise takes the request (moving its responder out)
// and returns true: inline rows are answered before it returns, task rows from the task runtime.
bool dispatch_ipc_command(shell::App& app, shell::InvokeRequest& request);

}  // namespace qm::app