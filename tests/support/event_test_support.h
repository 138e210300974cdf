// Shared pieces of the event log tests: a real database opened in a temporary data directory, and
// events built in one line.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/value.h"
#include "db/database.h"
#include "db/query.h"
#include "support/test_support.h"

namespace qm::events::testing {

using qm::testing_support::error_of;
using qm::testing_support::TempDir;

// A freshly opened database with the whole schema and a local device row.
struct EventDatabase {
  TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  std::string device_id() {
    sql::Statement st = conn.prepare("SELECT device_id FROM local_device WHERE id = 1");
    return db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
  }
  std::int64_t count(std::string_view sql) {
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
  std::string text(std::string_view sql) {
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
  }
};

inline EventRow make_event(std::string id, Hlc hlc, std::string type = "test.unprojected",
                           std::string_view payload = "{}") {
  EventRow e;
  e.id = std::move(id);
  e.type = std::move(type);
  e.hlc = std::move(hlc);
  e.payload = json::parse_json(payload);
  return e;
}

// A "collection.created" event, which the projector turns into one collections row.
inline EventRow collection_created(std::string id, Hlc hlc, std::string_view collection_id) {
  EventRow e = make_event(std::move(id), std::move(hlc), "collection.created");
  e.payload = {{"collectionId", collection_id}, {"name", "Shelf"}};
  return e;
}

}  // namespace qm::events::testing
