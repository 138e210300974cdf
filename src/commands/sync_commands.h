// Command wrappers of the sync bookkeeping: the profile (`sync_profile_get`, `sync_profile_set`,
// `sync_profile_touch`, `sync_adopt_account`), the pull cursors (`sync_cursor_get`, `sync_cursor_set`), the
// event push states (`sync_outbox_events`, `sync_mark_events_pushed`, `sync_mark_events_failed`,
// `sync_unverified_events`, `sync_resolve_events`, `sync_assume_events_missing`, `sync_outbox_counts`) and
// the blob push states (`sync_outbox_blobs`, `sync_mark_blobs_pushed`, `sync_mark_blobs_failed`,
// `sync_mark_blobs_rejected`, `sync_requeue_blobs`, `sync_quota_rejected_blobs`, `sync_unverified_blobs`,
// `sync_resolve_blobs`, `sync_assume_blobs_missing`, `sync_book_backlog`). Each decodes its arguments (a
// failure rejects the call before any storage work), locks `Db` on the blocking pool for one store call
// and answers the encoded result; the dispatch table's row gives the failure style of a failed pool task.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply sync_profile_get(commands::CommandCall& call);
shell::Reply sync_profile_set(commands::CommandCall& call);
shell::Reply sync_profile_touch(commands::CommandCall& call);
shell::Reply sync_adopt_account(commands::CommandCall& call);
shell::Reply sync_cursor_get(commands::CommandCall& call);
shell::Reply sync_cursor_set(commands::CommandCall& call);

shell::Reply sync_outbox_events(commands::CommandCall& call);
shell::Reply sync_mark_events_pushed(commands::CommandCall& call);
shell::Reply sync_mark_events_failed(commands::CommandCall& call);
shell::Reply sync_unverified_events(commands::CommandCall& call);
shell::Reply sync_resolve_events(commands::CommandCall& call);
shell::Reply sync_assume_events_missing(commands::CommandCall& call);
shell::Reply sync_outbox_counts(commands::CommandCall& call);

shell::Reply sync_outbox_blobs(commands::CommandCall& call);
shell::Reply sync_mark_blobs_pushed(commands::CommandCall& call);
shell::Reply sync_mark_blobs_failed(commands::CommandCall& call);
shell::Reply sync_mark_blobs_rejected(commands::CommandCall& call);
shell::Reply sync_requeue_blobs(commands::CommandCall& call);
shell::Reply sync_quota_rejected_blobs(commands::CommandCall& call);
shell::Reply sync_unverified_blobs(commands::CommandCall& call);
shell::Reply sync_resolve_blobs(commands::CommandCall& call);
shell::Reply sync_assume_blobs_missing(commands::CommandCall& call);
shell::Reply sync_book_backlog(commands::CommandCall& call);

}  // namespace qm::commands
