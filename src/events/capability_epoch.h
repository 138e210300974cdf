// The capability change epoch: the single row of capability_change_state holding 48 lower-case hex
// digits. Every change-feed cursor remembers the epoch it was opened in, so writing a new one expires all
// of them at once; the projection rebuild does that, since the feed's history no longer describes the
// rebuilt tables. The change feed's own store reads the epoch; this is the one writer outside triggers.
//
// Runs on the caller's connection inside its transaction; failures are thrown through map_db_error.
#pragma once

#include "core/sqlite.h"

namespace qm::events {

// Upserts row 1 with a fresh random epoch (24 random bytes as lower-case hex).
void renew_capability_change_epoch(sql::Connection& conn);

}  // namespace qm::events