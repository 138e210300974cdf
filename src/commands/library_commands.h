// Command wrappers of the library commands: the direct reads and writes of the book and collection tables
// (library_load, library_get_book, library_put_book, library_put_collection, library_list_collections,
// library_duplicate_book_groups), import ownership (library_begin_import, library_finish_import),
// duplicates and their merge (library_duplicate_groups, library_merge_preview, library_merge_commit,
// library_resolve_book), removal cleanup (library_list_removal_cleanup, library_release_book_files) and
// virtual books with their registry entries (virtual_book_create, virtual_book_prune).
// Each decodes its arguments (a failure rejects the call before any storage work), runs one body on the
// storage executor that locks `Db` for the whole store call, and answers the encoded record. Called by the
// dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply library_load(commands::CommandCall& call);
shell::Reply library_get_book(commands::CommandCall& call);
shell::Reply library_put_book(commands::CommandCall& call);
shell::Reply library_put_collection(commands::CommandCall& call);
shell::Reply library_list_collections(commands::CommandCall& call);
shell::Reply library_duplicate_book_groups(commands::CommandCall& call);
shell::Reply library_begin_import(commands::CommandCall& call);
shell::Reply library_finish_import(commands::CommandCall& call);
shell::Reply library_duplicate_groups(commands::CommandCall& call);
shell::Reply library_merge_preview(commands::CommandCall& call);
shell::Reply library_merge_commit(commands::CommandCall& call);
shell::Reply library_resolve_book(commands::CommandCall& call);
shell::Reply library_list_removal_cleanup(commands::CommandCall& call);
shell::Reply library_release_book_files(commands::CommandCall& call);
shell::Reply virtual_book_create(commands::CommandCall& call);
shell::Reply virtual_book_prune(commands::CommandCall& call);

}  // namespace qm::commands
