// The domain event record and its hybrid logical clock stamp, as the log stores them and as they travel
// as JSON: `EventRow` {id, type, hlc, schemaVersion, aggregateType, aggregateId, actorId, origin,
// createdAt, payload} in this declaration and key order (which also fixes the array form and every hash
// taken over the record), and `Hlc` {wallMs, counter, deviceId}. A decoded event keeps absent optional
// members absent: the stored defaults are filled in by the insert, not by the decoder.
// Plain values; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace qm::events {

// One stamp. Stamps are totally ordered by wall_ms, then counter, then device_id compared bytewise (as
// SQLite compares TEXT under its default collation); no two stored events share a stamp.
struct Hlc {
  std::int64_t wall_ms = 0;  // wall-clock milliseconds since 1970-01-01 UTC
  std::int64_t counter = 0;  // logical counter within one wall millisecond
  std::string device_id;     // the device that made the stamp

  friend bool operator==(const Hlc&, const Hlc&) = default;
  // std::string compares through char_traits<char>, which orders bytes as unsigned char: bytewise.
  friend std::strong_ordering operator<=>(const Hlc&, const Hlc&) = default;
};

constexpr auto describe_record(json::RecordTag<Hlc>) {
  using namespace qm::json;
  return record<Hlc>("Hlc", Unknown::ignore,
                     member("wallMs", &Hlc::wall_ms),
                     member("counter", &Hlc::counter),
                     member("deviceId", &Hlc::device_id));
}

// One domain event. The payload is any JSON value, held parsed; nlohmann::json keeps object members in
// ascending bytewise key order, so writing it gives the canonical stored text.
struct EventRow {
  std::string id;
  std::string type;  // area.action in camelCase, e.g. "book.progressed"
  Hlc hlc;
  std::optional<std::int64_t> schema_version;  // stored as 1 when absent
  std::optional<std::string> aggregate_type;
  std::optional<std::string> aggregate_id;
  std::optional<std::string> actor_id;    // stored as "local" when absent
  std::optional<std::string> origin;      // stored as "user" when absent
  std::optional<std::string> created_at;  // stored as the UTC text of hlc.wall_ms when absent
  nlohmann::json payload;                 // JSON null is a value like any other
};

constexpr auto describe_record(json::RecordTag<EventRow>) {
  using namespace qm::json;
  return record<EventRow>("EventRow", Unknown::ignore,
                          member("id", &EventRow::id),
                          member("type", &EventRow::type),
                          member("hlc", &EventRow::hlc),
                          member_default("schemaVersion", &EventRow::schema_version),
                          member_default("aggregateType", &EventRow::aggregate_type),
                          member_default("aggregateId", &EventRow::aggregate_id),
                          member_default("actorId", &EventRow::actor_id),
                          member_default("origin", &EventRow::origin),
                          member_default("createdAt", &EventRow::created_at),
                          member("payload", &EventRow::payload));
}

}  // namespace qm::events
