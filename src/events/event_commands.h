// The four event log commands: `commit_events` and `append_events` (store a batch, with or without
// projecting it), `read_events_since` and `list_event_aggregate_ids` (read the log). Each command decodes
// its named arguments, hands one body to the blocking pool through the storage executor (a failed pool
// task answers "internal" "<command> storage task failed", logged), and answers the body's value as JSON
// text in record order.
//
// The *_blocking bodies run on a pool thread, lock `Db` for their whole work and release it before they
// return; the command functions may be called from any thread, and `db` must outlive their futures.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "events/event_row.h"

namespace qm {
class BlockingPool;
}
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

// ---- the commands ---------------------------------------------------------------------------------------
// `args` is the call's JSON payload. A decoding failure throws json::InvalidArgs before any storage work;
// the future then carries the encoded reply ("null" for append_events) or the body's CommandError.
std::future<std::string> commit_events(BlockingPool& pool, storage::Db& db, const nlohmann::json& args);
std::future<std::string> append_events(BlockingPool& pool, storage::Db& db, const nlohmann::json& args);
std::future<std::string> read_events_since(BlockingPool& pool, storage::Db& db, const nlohmann::json& args);
std::future<std::string> list_event_aggregate_ids(BlockingPool& pool, storage::Db& db, const nlohmann::json& args);

}  // namespace qm::events
