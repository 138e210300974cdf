// The reading-progress replay that schema migration 53 runs inside its own transaction, right after its
// SQL: the progress step of "book.progressed" and "book.sessionRecorded" (the reading time a session
// also adds is not redone) re-applied from the whole log, so that the progress columns it changes
// reflect the events already stored. The count returned is the number of events read.
//
// Called by the migration runner (through the seam the wiring layer fills) on the connection it owns,
// inside the migration's transaction; the first error ends the replay and the migration rolls back.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::reading {

std::uint64_t migrate_replay_reading_events(sql::Connection& conn, const std::optional<events::Hlc>& start = std::nullopt);

}  // namespace qm::reading