// The projector: the one function that turns a stored domain event into its changes of the projection
// tables (books, collections, annotations, reading time, chapter digests, conversations, memories,
// synced preferences and, through the appliers of later subsystems, profile, entities, bundles,
// onboarding receipts and restore facts).
//
// `apply_domain_event` runs on the thread of its caller, who holds the `Db` lock and has a transaction
// open on the connection; it never begins, commits or rolls back one. On an error the statements it
// already ran stay in that transaction, so the caller must roll it back. It keeps no state between
// calls and may be called again from inside a delegated applier.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::events {

// The log target of the projector and its appliers.
inline constexpr std::string_view kApplyTarget = "quire_mark_desktop_lib::storage::apply";

// Applies one event. true when its type handled it, false when it was skipped (a type this build does
// not know, which is logged as a warning, or a handler that found nothing to do). The flag counts the
// event, not changed rows. Throws CommandError: "internal" for a missing required payload member, the
// mapped database error for a failing statement, and the delegated appliers' own errors unchanged.
bool apply_domain_event(sql::Connection& conn, const EventRow& event);

// Milliseconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic Gregorian, at least
// four year digits): the form of SQLite's strftime('%Y-%m-%dT%H:%M:%fZ'). Works before 1970 as well.
std::string format_epoch_ms_utc(std::int64_t ms);

// The book a merged book id now stands for (book_aliases.keep_id), whether or not that book still
// exists; absent when the id is not a merged id. One lookup: the alias table is kept flat.
std::optional<std::string> resolve_book_alias(sql::Connection& conn, std::string_view book_id);

// The 43 event type texts the projector knows, in the order of its dispatch table.
std::span<const std::string_view> projected_event_types();

}  // namespace qm::events
