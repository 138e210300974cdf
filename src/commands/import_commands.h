// Command wrappers of the two commands that read a book file the page names: library_stage_import
// (the import task over the database, the blob store and the import cache) and book_file_size (the
// size of a picked file, nothing else touched). Both hand their work to the blocking pool themselves,
// not to the storage queue; the import locks `Db` only around its database steps, the size call takes
// no lock. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply library_stage_import(commands::CommandCall& call);
shell::Reply book_file_size(commands::CommandCall& call);

}  // namespace qm::commands
