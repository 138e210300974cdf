// Command wrappers of the assistant's chat history: ai_chat_list (the conversations with messages),
// ai_chat_load (one conversation's messages), ai_chat_load_all (every message), ai_chat_replace (save a
// conversation) and ai_chat_clear (drop its messages). Each decodes its arguments (a failure rejects the
// call before any storage work), runs one store call on the storage executor with `Db` locked for the
// whole call, and answers the encoded records (null for the two writes). None appends an event. Called
// by the dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply ai_chat_list(commands::CommandCall& call);
shell::Reply ai_chat_load(commands::CommandCall& call);
shell::Reply ai_chat_load_all(commands::CommandCall& call);
shell::Reply ai_chat_replace(commands::CommandCall& call);
shell::Reply ai_chat_clear(commands::CommandCall& call);

}  // namespace qm::commands
