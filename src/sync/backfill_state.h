// The two columns of the single sync_profile row (id 1) that say whether a backfill is open: log_complete
// (0 while older relay events are still missing behind a bootstrap) and backfill_frontier_seq (the relay
// sequence number the backfill must reach). The bootstrap opens a backfill with them, the backfill closes
// it; log_complete itself is read through events::log_complete.
//
// On the connection the caller holds (the `Db` lock), inside its transaction; database errors are thrown
// through map_db_error.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sqlite.h"

namespace qm::sync {

// `set_log_complete`: upserts row 1 with log_complete 1 or 0 and updated_at now.
void set_log_complete(sql::Connection& conn, bool complete);
// `set_backfill_frontier`: upserts row 1 with backfill_frontier_seq (NULL for none) and updated_at now.
void set_backfill_frontier(sql::Connection& conn, std::optional<std::int64_t> frontier);
// backfill_frontier_seq of row 1; none for a missing row or NULL.
std::optional<std::int64_t> backfill_frontier(sql::Connection& conn);

}  // namespace qm::sync
