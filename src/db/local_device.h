// The local device: this installation's identity, a random version-4 UUID kept in the single-row table
// local_device. `ensure_local_device` creates the row on first use and stamps last_opened_at on every
// later call; the id never changes once written (the data wipe empties the table, so the next call
// makes a new one).
//
// Every function runs on the connection held under the `Db` lock (ensure_local_device also during the
// open, before `Db` exists); "local_device_get" does all its reads in one holding of the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::db {

// A stamp's wall time and counter, without its device.
struct HlcPair {
  std::int64_t wall_ms;
  std::int64_t counter;
  friend bool operator==(const HlcPair&, const HlcPair&) = default;
};

// The wall times the event log can hold: from 0000-01-01T00:00:00.000Z, where its UTC time texts begin,
// to just before 10000-01-01T00:00:00.000Z, where they end (far past the exact integers the web
// application's stamps keep to). A peer's stamp outside them is left out of the log; the newest stamp
// that local stamps follow never counts one at or past the end that an earlier build stored, so that a
// peer's wrong clock cannot stop this device's writes.
inline constexpr std::int64_t kLogWallStartMs = -62167219200000;
inline constexpr std::int64_t kLogWallEndMs = 253402300800000;

// Where a wall time lies when the event log cannot hold it, as a log message words it; nothing when the
// log can.
constexpr std::optional<std::string_view> wall_outside_the_log(std::int64_t wall_ms) {
  if (wall_ms >= kLogWallEndMs) return "at or past 10000-01-01T00:00:00.000Z, beyond what the event log can hold";
  if (wall_ms < kLogWallStartMs) return "before 0000-01-01T00:00:00.000Z, earlier than the event log can hold";
  return std::nullopt;
}

// The answer of "local_device_get".
struct LocalDeviceInfo {
  std::string device_id;                       // "deviceId"
  std::optional<std::int64_t> last_hlc_wall_ms;  // "lastHlcWallMs": the newest stamp in the database
  std::optional<std::int64_t> last_hlc_counter;  // "lastHlcCounter": the counter of that same stamp
};
// {"deviceId", "lastHlcWallMs", "lastHlcCounter"} in that order, absent values as null.
constexpr auto describe_record(json::RecordTag<LocalDeviceInfo>) {
  using namespace json;
  return record<LocalDeviceInfo>("LocalDeviceInfo", Unknown::ignore, member("deviceId", &LocalDeviceInfo::device_id),
                                 member("lastHlcWallMs", &LocalDeviceInfo::last_hlc_wall_ms),
                                 member("lastHlcCounter", &LocalDeviceInfo::last_hlc_counter));
}

// "SELECT device_id FROM local_device WHERE id = 1": absent when the row is missing.
std::optional<std::string> query_local_device_id(sql::Connection& conn);
// The newest (wall ms, counter) below kLogWallEndMs over domain_events and projection_checkpoints
// together; absent when neither holds such a row.
std::optional<HlcPair> query_newest_hlc(sql::Connection& conn);

// Returns the device id, creating the row (with a new random id) when it is missing and stamping
// last_opened_at otherwise. Not a transaction of its own. A failed read gives "internal" with the
// database error's text; a failed write the mapped database error.
std::string ensure_local_device(sql::Connection& conn);

// The answer of "local_device_get": ensure_local_device, then the newest stamp (a failed stamp read is
// "internal" with the database error's text).
LocalDeviceInfo read_local_device_info(sql::Connection& conn);

}  // namespace qm::db