// The projector: the one function that turns a stored domain event into its changes of the projection
// tables, through one table of appliers, one per known event type. The event log sits below the domains
// that own the projection tables (library, reading, assistant, and later identity and restore), so each
// domain lists its appliers and the wiring layer installs them at start-up, before the database is
// opened; an event of a known type whose applier is not installed fails with an "internal" error naming
// the applier and is never skipped as if it had been applied.
//
// `apply_domain_event` runs on the thread of its caller, who holds the `Db` lock and has a transaction
// open on the connection; it never begins, commits or rolls back one. On an error the statements it
// already ran stay in that transaction, so the caller must roll it back. It keeps no state between
// calls and may be called again from inside an applier. Installing is not synchronised with concurrent
// calls of the projector: install before the first event is applied (start-up, or a test's set-up).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::events {

// The log target of the projector and its appliers.
inline constexpr std::string_view kApplyTarget = "quire_mark_desktop_lib::storage::apply";

// Applies one event. true when its type handled it, false when it was skipped (a type this build does
// not know, which is logged as a warning, or a handler that found nothing to do). The flag counts the
// event, not changed rows. Throws CommandError: "internal" for a missing required payload member, the
// mapped database error for a failing statement, the missing-applier error, and the appliers' own
// errors unchanged.
bool apply_domain_event(sql::Connection& conn, const EventRow& event);

// Milliseconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic Gregorian, at least
// four year digits): the form of SQLite's strftime('%Y-%m-%dT%H:%M:%fZ'). Works before 1970 as well.
std::string format_epoch_ms_utc(std::int64_t ms);

// The book a merged book id now stands for (book_aliases.keep_id), whether or not that book still
// exists; absent when the id is not a merged id. One lookup: the alias table is kept flat.
std::optional<std::string> resolve_book_alias(sql::Connection& conn, std::string_view book_id);

// The 43 event type texts the projector knows, in the order of its dispatch table.
std::span<const std::string_view> projected_event_types();

struct ProjectedEvent;  // events/projector_payload.h

// The applier of one event type: writes the event's projection rows and answers the applied flag.
using EventApplier = std::function<bool(const ProjectedEvent& event)>;

// A domain's say on an event of its type before the log stores it: the refusal of what the applier could
// never make good (a blob key no file can ever be stored under) or of a payload the applier would refuse
// anyway, in the applier's own words (an input error the page can show). Answers the refusal, or nothing.
// Reads only the event; no database, no state.
using EventAdmission = std::optional<CommandError> (*)(const EventRow& event);

// One row of a domain's applier list; `admit` is optional.
struct ApplierEntry {
  std::string_view type;
  bool (*apply)(const ProjectedEvent& event);
  EventAdmission admit = nullptr;
};

// Installs (or replaces) the applier of `type`, which must be one of projected_event_types() (anything
// else is a programming fault: std::logic_error). An empty applier uninstalls it.
void install_applier(std::string_view type, EventApplier applier);
// Installs each entry's applier and its admission (none when the entry has none).
void install_appliers(std::span<const ApplierEntry> entries);
// The applier installed for `type` (empty when none is); a test keeps it to put it back.
EventApplier installed_applier(std::string_view type);

// The refusal of `event` by the admission installed for its type; nothing for an admitted event, a type
// this build does not know and a type without an admission. insert_domain_event asks it of every event
// it is about to store.
std::optional<CommandError> event_admission_refusal(const EventRow& event);

}  // namespace qm::events
