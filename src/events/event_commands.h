// The storage side of the four event log commands: `commit_events` and `append_events` (store a batch,
// with or without projecting it), `read_events_since` and `list_event_aggregate_ids` (read the log). The
// command wrappers (src/commands/event_commands.h) decode the arguments and run these bodies on the
// blocking pool through the storage executor.
//
// Each body runs on a pool thread, locks `Db` for its whole work and releases it before it returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "events/event_row.h"

namespace qm::storage {
class Db;
}

namespace qm::events {

// ---- blocking bodies ----------------------------------------------------------------------------------
CommitReport commit_events_blocking(storage::Db& db, const std::vector<EventRow>& events);
void append_events_blocking(storage::Db& db, const std::vector<EventRow>& events);
std::vector<EventRow> read_events_since_blocking(storage::Db& db, const std::optional<Hlc>& after);
// An empty list is answered at once, without waiting for the lock.
std::vector<std::string> list_event_aggregate_ids_blocking(storage::Db& db, const std::vector<std::string>& types);

}  // namespace qm::events
