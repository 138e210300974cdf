// Command wrappers of what the assistant records about a book: book_digest_inspect, book_digest_commit
// and book_digest_receipt (chapter digests), book_classification_inspect and book_classification_commit
// (narrativity and spoiler sensitivity), and book_context_snapshot (the book's whole context). Each decodes
// its arguments (a failure rejects the call before any storage work), runs one store call on the storage
// executor with `Db` locked for the whole call, and answers the encoded record. Called by the dispatch
// table on the task runtime.
#pragma once

#include "commands/command_call.h"

namespace qm::commands {

shell::Reply book_digest_inspect(commands::CommandCall& call);
shell::Reply book_digest_commit(commands::CommandCall& call);
shell::Reply book_digest_receipt(commands::CommandCall& call);
shell::Reply book_classification_inspect(commands::CommandCall& call);
shell::Reply book_classification_commit(commands::CommandCall& call);
shell::Reply book_context_snapshot(commands::CommandCall& call);

}  // namespace qm::commands
