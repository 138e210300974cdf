// Command wrappers of the assistant's memories: memory_put, memory_get and memories_list_all (plain row
// writes and reads), memories_page (the paged query), memory_create (admitting a new memory), memory_commit
// (a conditional change) and memory_inspect (an active memory with its revision). Each decodes its
// arguments (a failure rejects the call before any storage work), runs one store call on the storage
// executor with `Db` locked for the whole call, and answers the encoded record. Called by the dispatch
// table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply memory_put(commands::CommandCall& call);
shell::Reply memory_get(commands::CommandCall& call);
shell::Reply memories_list_all(commands::CommandCall& call);
shell::Reply memories_page(commands::CommandCall& call);
shell::Reply memory_create(commands::CommandCall& call);
shell::Reply memory_commit(commands::CommandCall& call);
shell::Reply memory_inspect(commands::CommandCall& call);

}  // namespace qm::commands
