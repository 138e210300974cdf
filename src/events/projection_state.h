// The projection staleness flag: column projections_stale of the single sync_profile row (id 1). Set when
// stored events are not yet reflected in the projection tables (staged remote events, an incomplete log
// after a migration replay), cleared by the catch-up or a rebuild. Stores that must not work on lagging
// projections ask projections_stale first. Both run on the caller's connection, inside whatever
// transaction it has open; database errors are thrown through map_db_error.
#pragma once

#include "core/sqlite.h"

namespace qm::events {

// True when row 1 of sync_profile has projections_stale set; a missing row reads as not stale.
bool projections_stale(sql::Connection& conn);

// Upserts row 1 with the flag (1 or 0) and the current UTC timestamp as updated_at.
void set_projections_stale(sql::Connection& conn, bool stale);

}  // namespace qm::events
