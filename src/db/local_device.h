// The local device: this installation's identity, a random version-4 UUID kept in the single-row table
// local_device. `ensure_local_device` creates the row on first use and stamps last_opened_at on every
// later call; the id never changes once written (the data wipe empties the table, so the next call
// makes a new one).
//
// ensure_local_device runs on the connection held under the `Db` lock (or during the open, before `Db`
// exists). The "local_device_get" command runs its body on the blocking pool and does all its reads in
// one holding of the lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace qm {
class BlockingPool;
}

namespace qm::storage {

class Db;

// A stamp's wall time and counter, without its device.
struct HlcPair {
  std::int64_t wall_ms;
  std::int64_t counter;
  friend bool operator==(const HlcPair&, const HlcPair&) = default;
};

// The answer of "local_device_get".
struct LocalDeviceInfo {
  std::string device_id;                       // "deviceId"
  std::optional<std::int64_t> last_hlc_wall_ms;  // "lastHlcWallMs": the newest stamp in the database
  std::optional<std::int64_t> last_hlc_counter;  // "lastHlcCounter": the counter of that same stamp
};
// {"deviceId", "lastHlcWallMs", "lastHlcCounter"} in that order, absent values as null.
nlohmann::ordered_json local_device_info_to_json(const LocalDeviceInfo& info);

// "SELECT device_id FROM local_device WHERE id = 1": absent when the row is missing.
std::optional<std::string> query_local_device_id(sql::Connection& conn);
// The newest (wall ms, counter) over domain_events and projection_checkpoints together; absent when
// neither holds a row.
std::optional<HlcPair> query_newest_hlc(sql::Connection& conn);

// Returns the device id, creating the row (with a new random id) when it is missing and stamping
// last_opened_at otherwise. Not a transaction of its own. A failed read gives "internal" with the
// database error's text; a failed write the mapped database error.
std::string ensure_local_device(sql::Connection& conn);

// The storage side of "local_device_get": ensure_local_device, then the newest stamp. Locks `db`.
LocalDeviceInfo local_device_get_blocking(Db& db);
// The command: runs local_device_get_blocking on the pool under the label "local_device_get". `db`
// must outlive the returned future's completion.
std::future<LocalDeviceInfo> local_device_get(BlockingPool& pool, Db& db);

}  // namespace qm::storage
