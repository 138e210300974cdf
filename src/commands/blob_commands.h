// Command wrappers of the thirteen blob commands: the whole-blob commands and the chunked read and write
// sessions. Each decodes its named arguments (or reads its headers and raw body, before any blocking work),
// hands one body to the blocking pool with its row's failure style, and answers the encoded result: the
// reads lock `Db` through with_db around one store call; put and delete (blobs/whole_blob_writes.h) and
// the session steps (blobs/blob_sessions.h) take what they need themselves. Called by the dispatch
// table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

// Whole blobs. put_blob takes a raw body with the headers "x-blob-key" and "x-blob-mime".
shell::Reply put_blob(commands::CommandCall& call);
shell::Reply get_blob(commands::CommandCall& call);
shell::Reply get_blob_info(commands::CommandCall& call);
shell::Reply get_blob_range(commands::CommandCall& call);
shell::Reply delete_blob(commands::CommandCall& call);

// Write sessions. blob_write_chunk_raw takes a raw body with the header "x-blob-key".
shell::Reply blob_write_open(commands::CommandCall& call);
shell::Reply blob_write_chunk(commands::CommandCall& call);
shell::Reply blob_write_chunk_raw(commands::CommandCall& call);
shell::Reply blob_write_commit(commands::CommandCall& call);
shell::Reply blob_write_abort(commands::CommandCall& call);

// Read sessions.
shell::Reply blob_read_open(commands::CommandCall& call);
shell::Reply blob_read_chunk(commands::CommandCall& call);
shell::Reply blob_read_close(commands::CommandCall& call);

}  // namespace qm::commands
