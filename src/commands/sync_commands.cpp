/*
 * Turns each sync command into a single store call on the database. A handler first copies what it
 * needs out of the call's arguments into locals, then passes `answer` a lambda that takes the
 * connection and makes the store call. `answer` runs that lambda through `with_db` and builds the
 * reply from what comes back. The blob outcome commands go through `set_blob_states` first, which
 * adds the state to write. Nothing is kept here between calls.
 */
#include "commands/sync_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "shell/ok_encoded.h"
#include "sync/blob_push_states.h"
#include "sync/event_push_states.h"
#include "sync/sync_cursors.h"
#include "sync/sync_profile.h"

namespace qm::commands {

namespace {

// Runs `f` with the locked connection and answers the encoded result (null for a store call that returns
// nothing).
template <class F>
shell::Reply answer(commands::CommandCall& call, F&& f) {
  using Result = decltype(f(std::declval<sql::Connection&>()));
  // The branch is chosen at compile time from what the lambda returns. `set_sync_profile` is used
  // as a statement, so its lambda yields void and the reply is null; `get_sync_profile` is
  // returned, so its value gets encoded. Dropping the `return` inside a handler's lambda would
  // therefore still compile and silently answer null.
  if constexpr (std::is_void_v<Result>) {
    with_db(call, std::forward<F>(f));
    return shell::ok_null();
  } else {
    // `with_db` has to hand back the result before it can be encoded, so the encoding happens
    // after the store call, outside the lambda.
    return shell::ok_encoded(with_db(call, std::forward<F>(f)));
  }
}

// The four outcome commands share one store call; they differ only in the state (and whether an error
// text comes with it).
shell::Reply set_blob_states(commands::CommandCall& call, std::string_view state, bool with_error) {
  const auto args = call.args();
  const auto keys = args.required<std::vector<std::string>>("keys");
  std::optional<std::string> error;
  // The text is demanded only from commands that carry one: a failed or rejected report without
  // "error" is refused before the database is touched. Without the flag the optional stays empty,
  // and an "error" sent along anyway is not looked at.
  if (with_error) error = args.required<std::string>("error");
  // The lambda borrows `keys`, `state` and `error` from this frame, so `answer` must not return
  // before the lambda has finished. The same holds for each handler below that captures by
  // reference.
  return answer(call, [&](sql::Connection& conn) { sync::set_blob_push_states(conn, keys, state, error); });
}

}  // namespace

shell::Reply sync_profile_get(commands::CommandCall& call) {
  return answer(call, [](sql::Connection& conn) { return sync::get_sync_profile(conn); });
}

shell::Reply sync_profile_set(commands::CommandCall& call) {
  const auto profile = call.args().required<sync::SyncProfile>("profile");
  return answer(call, [&](sql::Connection& conn) { sync::set_sync_profile(conn, profile); });
}

shell::Reply sync_profile_touch(commands::CommandCall& call) {
  const auto field = call.args().required<std::string>("field");
  // Refused before any storage work.
  const sync::SyncProfileField chosen = sync::parse_sync_profile_field(field);
  // Captures the parsed field rather than the text, so an unknown name has already been refused by
  // the time the connection is asked for.
  return answer(call, [&](sql::Connection& conn) { sync::touch_sync_profile(conn, chosen); });
}

shell::Reply sync_adopt_account(commands::CommandCall& call) {
  const auto account_id = call.args().required<std::string>("accountId");
  // Unlike the profile setter, this returns the store's result to the caller, so the reply is an
  // encoded value and not null.
  return answer(call, [&](sql::Connection& conn) { return sync::adopt_sync_account(conn, account_id); });
}

shell::Reply sync_cursor_get(commands::CommandCall& call) {
  const auto feed = call.args().required<std::string>("feed");
  return answer(call, [&](sql::Connection& conn) { return sync::get_sync_cursor(conn, feed); });
}

shell::Reply sync_cursor_set(commands::CommandCall& call) {
  const auto cursor = call.args().required<sync::SyncCursor>("cursor");
  return answer(call, [&](sql::Connection& conn) { sync::set_sync_cursor(conn, cursor); });
}

shell::Reply sync_outbox_events(commands::CommandCall& call) {
  const auto limit = call.args().required<std::int64_t>("limit");
  // Only the presence and integer type of `limit` are settled here; the number goes on unchanged,
  // so its meaning at zero or below belongs to the store call.
  return answer(call, [&](sql::Connection& conn) { return sync::list_outbox_events(conn, limit); });
}

shell::Reply sync_mark_events_pushed(commands::CommandCall& call) {
  const auto assigned = call.args().required<std::vector<sync::EventSeqPair>>("assigned");
  return answer(call, [&](sql::Connection& conn) { sync::mark_events_pushed(conn, assigned); });
}

shell::Reply sync_mark_events_failed(commands::CommandCall& call) {
  const auto args = call.args();
  const auto event_ids = args.required<std::vector<std::string>>("eventIds");
  const auto error = args.required<std::string>("error");
  return answer(call, [&](sql::Connection& conn) { sync::mark_events_push_failed(conn, event_ids, error); });
}

shell::Reply sync_unverified_events(commands::CommandCall& call) {
  const auto limit = call.args().required<std::int64_t>("limit");
  return answer(call, [&](sql::Connection& conn) { return sync::list_unverified_events(conn, limit); });
}

shell::Reply sync_resolve_events(commands::CommandCall& call) {
  const auto args = call.args();
  const auto known = args.required<std::vector<sync::EventSeqPair>>("known");
  const auto missing = args.required<std::vector<std::string>>("missing");
  // Both lists travel in one store call under one hold of the connection, so no other user of that
  // connection gets in between the known and the missing events.
  return answer(call, [&](sql::Connection& conn) { sync::resolve_event_push_states(conn, known, missing); });
}

shell::Reply sync_assume_events_missing(commands::CommandCall& call) {
  return answer(call, [](sql::Connection& conn) { return sync::assume_events_missing(conn); });
}

shell::Reply sync_outbox_counts(commands::CommandCall& call) {
  return answer(call, [](sql::Connection& conn) { return sync::count_sync_outbox(conn); });
}

shell::Reply sync_outbox_blobs(commands::CommandCall& call) {
  const auto limit = call.args().required<std::int64_t>("limit");
  return answer(call, [&](sql::Connection& conn) { return sync::list_outbox_blobs(conn, limit); });
}

// Pushed blobs carry no error text, so the store call receives an empty optional.
shell::Reply sync_mark_blobs_pushed(commands::CommandCall& call) { return set_blob_states(call, sync::kBlobSynced, false); }
shell::Reply sync_mark_blobs_failed(commands::CommandCall& call) { return set_blob_states(call, sync::kBlobFailed, true); }
shell::Reply sync_mark_blobs_rejected(commands::CommandCall& call) {
  return set_blob_states(call, sync::kBlobRejected, true);
}
// Requeueing is the same state write as the outcomes above, with the pending state and no error
// text.
shell::Reply sync_requeue_blobs(commands::CommandCall& call) { return set_blob_states(call, sync::kBlobPending, false); }

shell::Reply sync_quota_rejected_blobs(commands::CommandCall& call) {
  return answer(call, [](sql::Connection& conn) { return sync::list_quota_rejected_blobs(conn); });
}

shell::Reply sync_unverified_blobs(commands::CommandCall& call) {
  const auto limit = call.args().required<std::int64_t>("limit");
  return answer(call, [&](sql::Connection& conn) { return sync::list_unverified_blobs(conn, limit); });
}

shell::Reply sync_resolve_blobs(commands::CommandCall& call) {
  const auto args = call.args();
  const auto present = args.required<std::vector<std::string>>("present");
  const auto absent = args.required<std::vector<std::string>>("absent");
  // As with events, the present and absent keys are resolved together in one store call.
  return answer(call, [&](sql::Connection& conn) { sync::resolve_blob_push_states(conn, present, absent); });
}

shell::Reply sync_assume_blobs_missing(commands::CommandCall& call) {
  return answer(call, [](sql::Connection& conn) { return sync::assume_blobs_missing(conn); });
}

shell::Reply sync_book_backlog(commands::CommandCall& call) {
  return answer(call, [](sql::Connection& conn) { return sync::list_book_sync_backlog(conn); });
}

}  // namespace qm::commands
