// Command wrappers of the six library commands that read and write the book and collection tables
// directly: library_load, library_get_book, library_put_book, library_put_collection,
// library_list_collections and library_duplicate_book_groups. Each decodes its arguments (a failure
// rejects the call before any storage work), runs one body on the storage executor that locks `Db` for the
// whole store call, and answers the encoded record. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply library_load(shell::CommandCall& call);
shell::Reply library_get_book(shell::CommandCall& call);
shell::Reply library_put_book(shell::CommandCall& call);
shell::Reply library_put_collection(shell::CommandCall& call);
shell::Reply library_list_collections(shell::CommandCall& call);
shell::Reply library_duplicate_book_groups(shell::CommandCall& call);

}  // namespace qm::commands
