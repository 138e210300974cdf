// Command wrapper of chapter_digests_list: a book's chapter digests, optionally of one content version,
// under the list's read budget. Decodes "bookId" and the optional "contentVersion" (a failure rejects the
// call before any storage work), runs the store call on the storage executor with `Db` locked for the
// whole call, and answers the encoded list. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply chapter_digests_list(commands::CommandCall& call);

}  // namespace qm::commands
