// The local decision guard: the checks a store function runs before it records an event that the web
// application decided and that the native side stores together with other changes. The event must be a
// well-formed envelope (origin, actor, id, schema version and stamp within the web application's
// limits), stamped by this device, with an id the log does not hold and a stamp strictly later than
// everything the log and the projection checkpoints hold.
//
// Both routines write nothing. check_local_decision_clock runs on the caller's connection inside its
// transaction, under the `Db` lock the caller holds, so no event can slip in between check and append.
#pragma once

#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::events {

// The envelope rules alone; any failure is "memory/invalid-input" "Invalid local decision envelope".
void parse_local_decision_envelope(const EventRow& event);

// The envelope, this device's id (bytewise equal to hlc.deviceId), an unused id ("memory/invalid-input"
// "Invalid local decision envelope" for each), then the clock: the stamp must follow the newest stamp of
// the log and the checkpoints ("memory/conflict" "Decision clock must follow the current log and
// checkpoint"). Database failures are the mapped database errors.
void check_local_decision_clock(sql::Connection& conn, const EventRow& event);

}  // namespace qm::events
