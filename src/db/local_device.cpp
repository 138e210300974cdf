/*
 * Keeps the device id in row 1 of local_device and finds the newest stamp stored in two other
 * tables. Asking for the device info also writes, because it goes through ensure_local_device
 * first, which inserts the row or updates its last_opened_at. Nothing is cached between calls, so
 * each one queries the connection it is given.
 */
#include "db/local_device.h"

#include "core/uuid.h"
#include "db/query.h"

namespace qm::db {

std::optional<std::string> query_local_device_id(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "SELECT device_id FROM local_device WHERE id = 1");
  return query_row_optional(st, {}, [](const Row& row) { return row.text(0); });
}

std::optional<HlcPair> query_newest_hlc(sql::Connection& conn) {
  // The bound is applied inside both halves, so an out-of-range stamp cannot win the sort and hide
  // a valid one. The counter only breaks ties: of (5, 9) and (7, 1) the result is (7, 1).
  sql::Statement st = prepare_statement(conn, R"(SELECT hlc_wall_ms, hlc_counter FROM (
                        SELECT hlc_wall_ms, hlc_counter FROM domain_events WHERE hlc_wall_ms < ?1
                        UNION ALL
                        SELECT hlc_wall_ms, hlc_counter FROM projection_checkpoints WHERE hlc_wall_ms < ?1
                     )
                     ORDER BY hlc_wall_ms DESC, hlc_counter DESC LIMIT 1)");
  return query_row_optional(st, {kLogWallEndMs}, [](const Row& row) { return HlcPair{row.integer(0), row.integer(1)}; });
}

std::string ensure_local_device(sql::Connection& conn) {
  // A read that fails for any reason but a missing row is reported as internal, not by the database
  // error codes: the caller cannot do anything about it but give up.
  std::optional<std::string> existing;
  try {
    existing = query_local_device_id(conn);
  } catch (const CommandError& e) {
    throw internal_error(e.message);
  }
  if (existing) {
    sql::Statement st = prepare_statement(conn, R"(UPDATE local_device SET last_opened_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')
                     WHERE id = 1)");
    execute(st, {});
    return *existing;
  }
  // Reached only when the read succeeded and found no row; a failed read has already thrown, so it
  // never leads to a second identity.
  std::string device_id = new_uuid_v4();
  sql::Statement st = prepare_statement(conn, R"(INSERT INTO local_device (id, device_id, created_at, last_opened_at)
                 VALUES (1, ?1, strftime('%Y-%m-%dT%H:%M:%fZ','now'),
                         strftime('%Y-%m-%dT%H:%M:%fZ','now')))");
  execute(st, {device_id});
  return device_id;
}

LocalDeviceInfo read_local_device_info(sql::Connection& conn) {
  LocalDeviceInfo info;
  info.device_id = ensure_local_device(conn);
  std::optional<HlcPair> newest;
  try {
    newest = query_newest_hlc(conn);
  } catch (const CommandError& e) {
    throw internal_error(e.message);
  }
  // Both fields come from one row, or both stay empty.
  if (newest) {
    info.last_hlc_wall_ms = newest->wall_ms;
    info.last_hlc_counter = newest->counter;
  }
  return info;
}

}  // namespace qm::db
