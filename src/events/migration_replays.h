// The targeted replays that three schema migrations run inside their own transaction, right after their
// SQL, so that tables they add (or a projection they change) reflect the events already in the log:
// the identity events after migration 33, the published context bundles after 35, and the furthest
// reading progress after 53. Each reads the log with the replay page loop and handles only its own event
// types; the count returned is the number of events read.
//
// Called by the migration runner on the connection it owns, inside the migration's transaction; the
// first error ends the replay and the migration rolls back. fill_migration_replays puts them into the
// runner's seams where the database is opened.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::storage {
struct MigrationSeams;
}

namespace qm::events {

// "profile.updated", "entity.resolved" and "entity.merged" through the projector.
std::uint64_t migrate_replay_identity_events(sql::Connection& conn, const std::optional<Hlc>& start = std::nullopt);
// "context.bundlePublished" through the projector.
std::uint64_t migrate_replay_context_bundle_events(sql::Connection& conn,
                                                   const std::optional<Hlc>& start = std::nullopt);
// Only the progress step of "book.progressed" and "book.sessionRecorded" (the reading time a session
// also adds is not redone).
std::uint64_t migrate_replay_reading_events(sql::Connection& conn, const std::optional<Hlc>& start = std::nullopt);

// Sets the three replay hooks of the migration runner.
void fill_migration_replays(storage::MigrationSeams& seams);

}  // namespace qm::events
