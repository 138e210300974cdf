/*
 * Each body lends the connection of `db.with` to one event log function and returns its result;
 * the two writers open their own transaction inside that call.
 */
#include "events/event_commands.h"

#include "db/db.h"

namespace qm::events {

CommitReport commit_events_blocking(storage::Db& db, const std::vector<EventRow>& events) {
  return db.with([&](sql::Connection& conn) { return commit_events_tx(conn, events); });
}

void append_events_blocking(storage::Db& db, const std::vector<EventRow>& events) {
  db.with([&](sql::Connection& conn) { append_events_tx(conn, events); });
}

// The rows are collected into the vector inside the lambda, so the result no longer needs the
// connection.
std::vector<EventRow> read_events_since_blocking(storage::Db& db, const std::optional<Hlc>& after) {
  return db.with([&](sql::Connection& conn) { return read_events_since(conn, after); });
}

std::vector<std::string> list_event_aggregate_ids_blocking(storage::Db& db, const std::vector<std::string>& types) {
  if (types.empty()) return {};
  return db.with([&](sql::Connection& conn) { return list_event_aggregate_ids(conn, types); });
}

}  // namespace qm::events
