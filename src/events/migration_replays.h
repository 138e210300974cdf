// The targeted replays through the projector that two schema migrations run inside their own
// transaction, right after their SQL, so that the tables they add reflect the events already in the log:
// the identity events after migration 33 and the published context bundles after 35 (the reading
// progress replay of 53 belongs to reading/progress_replay.h). Each reads the log with the replay page
// loop and applies only its own event types; the count returned is the number of events read.
//
// Called by the migration runner on the connection it owns, inside the migration's transaction; the
// first error ends the replay and the migration rolls back. The wiring layer puts them into the runner's
// seams where the database is opened.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::events {

// "profile.updated", "entity.resolved" and "entity.merged" through the projector.
std::uint64_t migrate_replay_identity_events(sql::Connection& conn, const std::optional<Hlc>& start = std::nullopt);
// "context.bundlePublished" through the projector.
std::uint64_t migrate_replay_context_bundle_events(sql::Connection& conn,
                                                   const std::optional<Hlc>& start = std::nullopt);

}  // namespace qm::events
