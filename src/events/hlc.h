// The clock reads of the event log: the newest and oldest stamps of `domain_events`, the newest stamp
// over the log and the projection checkpoints together, and the event counts that checkpoint upkeep
// compares. Stamp order is always hlc_wall_ms, hlc_counter, hlc_device (the order of `Hlc`); "newest"
// over the union counts a checkpoint stamped after every event as the newest stamp.
//
// Read-only queries in the frame of db/query.h; the caller holds the connection (the `Db` lock).
#pragma once

#include <cstdint>
#include <optional>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "db/local_device.h"
#include "db/query.h"

namespace qm::events {

// A stamp triple read from columns 0, 1, 2 (wall ms, counter, device; all required).
Hlc hlc_from_row(const db::Row& row);
// The stamp of a row that has the columns hlc_wall_ms, hlc_counter and hlc_device, read by name.
Hlc hlc_from_named_columns(const db::Row& row);

// The newest event's stamp below db::kLogWallEndMs, where every replay of the log ends (a row an earlier
// build stored past it is never replayed, so nothing may be stamped or counted from it); absent when
// there is none.
std::optional<Hlc> query_newest_logged_hlc(sql::Connection& conn);
// The same stamp; a log with none fails with "Query returned no rows" (callers refuse it first).
Hlc query_newest_event_hlc(sql::Connection& conn);
// The oldest event's stamp; absent for an empty log.
std::optional<Hlc> query_oldest_event_hlc(sql::Connection& conn);
// The newest stamp below db::kLogWallEndMs of the log or of any checkpoint, the clock a local decision
// must follow; absent when there is none.
std::optional<Hlc> query_newest_local_hlc(sql::Connection& conn);
// The same newest (wall ms, counter), the device breaking no tie, for the restore's own facts; absent
// when there is none: the pair the local device command reads, db::query_newest_hlc.
std::optional<db::HlcPair> query_newest_hlc_for_restore(sql::Connection& conn);

// "SELECT COUNT(*) FROM domain_events", for the checkpoint writer and for checkpoint upkeep.
std::int64_t query_event_count_for_checkpoint(sql::Connection& conn);
std::int64_t query_event_count_for_maintenance(sql::Connection& conn);
// Events stamped strictly after `after` and below db::kLogWallEndMs: the ones a replay from `after` goes through.
std::int64_t query_event_count_after_hlc(sql::Connection& conn, const Hlc& after);

}  // namespace qm::events
