// The database of the memory tests: the library tests' database (books can be inserted) with memory
// events built in one line, stamped by this device in increasing order, raw memory rows written the way
// memory_put would write them, and small readers of the log.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

#include "assistant/memory_record.h"
#include "assistant/memory_store.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/event_row.h"
#include "support/library_test_support.h"
#include "support/test_support.h"

namespace qm::assistant::testing {

using Json = nlohmann::json;
using testing_support::error_of;

// A memory row with every column given.
inline Memory memory_row(std::string id, std::string content, std::string scope = "user",
                         std::string status = "active") {
  Memory m;
  m.id = std::move(id);
  m.scope = std::move(scope);
  m.kind = "fact";
  m.content = std::move(content);
  m.importance = 0.5;
  m.evidence_count = 1;
  m.status = std::move(status);
  m.created_at = "2024-01-01T00:00:00.000Z";
  m.updated_at = "2024-01-01T00:00:00.000Z";
  return m;
}

class MemoryDatabase : public library::testing::LibraryDatabase {
 protected:
  void SetUp() override {
    LibraryDatabase::SetUp();
    auto st = db::prepare_statement(conn(), "SELECT device_id FROM local_device WHERE id = 1");
    device = db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
  }

  // The next stamp of this device, after every stamp handed out before.
  events::Hlc next_stamp() { return events::Hlc{++wall_ms, 0, device}; }

  events::EventRow memory_event(std::string id, std::string type, std::string_view memory_id, Json payload) {
    events::EventRow e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.hlc = next_stamp();
    e.aggregate_type = "memory";
    e.aggregate_id = std::string(memory_id);
    e.payload = std::move(payload);
    return e;
  }
  // A creation event as the assistant sends it: a fact of the user scope.
  events::EventRow promoted(std::string id, std::string_view memory_id, std::string_view content,
                            Json extra = Json::object()) {
    Json payload{{"memoryId", memory_id}, {"scope", "user"}, {"kind", "fact"}, {"content", content}};
    payload.update(extra);
    events::EventRow e = memory_event(std::move(id), "memory.promoted", memory_id, std::move(payload));
    e.origin = "agent";
    return e;
  }
  // A mutation event as the reader's page sends it: its type and the one member beside memoryId.
  events::EventRow mutation(std::string id, std::string type, std::string_view memory_id, std::string_view member,
                            Json value) {
    events::EventRow e =
        memory_event(std::move(id), std::move(type), memory_id, Json{{"memoryId", memory_id}, {member, value}});
    e.origin = "user";
    return e;
  }
  // Appends and projects the event as any writer of the log would.
  void record(const events::EventRow& e) { events::commit_events_tx(conn(), std::span(&e, 1)); }
  void put(const Memory& m) { put_memory(conn(), m); }

  std::int64_t events_count() { return count("SELECT count(*) FROM domain_events"); }

  std::string device;
  std::int64_t wall_ms = 1000;
};

}  // namespace qm::assistant::testing
