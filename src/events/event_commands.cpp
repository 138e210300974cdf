#include "events/event_commands.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "json/command_args.h"
#include "json/encode.h"
#include "storage/db.h"
#include "storage/execution.h"

namespace qm::events {

CommitReport commit_events_blocking(storage::Db& db, const std::vector<EventRow>& events) {
  return db.with([&](sql::Connection& conn) { return commit_events_tx(conn, events); });
}

void append_events_blocking(storage::Db& db, const std::vector<EventRow>& events) {
  db.with([&](sql::Connection& conn) { append_events_tx(conn, events); });
}

std::vector<EventRow> read_events_since_blocking(storage::Db& db, const std::optional<Hlc>& after) {
  return db.with([&](sql::Connection& conn) { return read_events_since(conn, after); });
}

std::vector<std::string> list_event_aggregate_ids_blocking(storage::Db& db, const std::vector<std::string>& types) {
  if (types.empty()) return {};
  return db.with([&](sql::Connection& conn) { return list_event_aggregate_ids(conn, types); });
}

std::future<std::string> commit_events(BlockingPool& pool, storage::Db& db, const nlohmann::json& args) {
  const json::CommandArgs in("commit_events", args);
  auto events = in.required<std::vector<EventRow>>("events");
  return storage::run_storage_task(pool, "commit_events", [&db, events = std::move(events)] {
    return json::encode_json_text(commit_events_blocking(db, events));
  });
}

std::future<std::string> append_events(BlockingPool& pool, storage::Db& db, const nlohmann::json& args) {
  const json::CommandArgs in("append_events", args);
  auto events = in.required<std::vector<EventRow>>("events");
  return storage::run_storage_task(pool, "append_events", [&db, events = std::move(events)] {
    append_events_blocking(db, events);
    return std::string("null");
  });
}

std::future<std::string> read_events_since(BlockingPool& pool, storage::Db& db, const nlohmann::json& args) {
  const json::CommandArgs in("read_events_since", args);
  std::optional<Hlc> after = in.optional<Hlc>("after");
  return storage::run_storage_task(pool, "read_events_since", [&db, after = std::move(after)] {
    return json::encode_json_text(read_events_since_blocking(db, after));
  });
}

std::future<std::string> list_event_aggregate_ids(BlockingPool& pool, storage::Db& db, const nlohmann::json& args) {
  const json::CommandArgs in("list_event_aggregate_ids", args);
  auto types = in.required<std::vector<std::string>>("types");
  return storage::run_storage_task(pool, "list_event_aggregate_ids", [&db, types = std::move(types)] {
    return json::encode_json_text(list_event_aggregate_ids_blocking(db, types));
  });
}

}  // namespace qm::events
