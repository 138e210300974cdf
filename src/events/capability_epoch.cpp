/*
 * Stores a new random epoch of 48 hex digits in row 1, creating that row when it is missing.
 */
#include "events/capability_epoch.h"

#include "db/query.h"

namespace qm::events {

void renew_capability_change_epoch(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(
      conn,
      "INSERT INTO capability_change_state(id,epoch) VALUES(1,lower(hex(randomblob(24)))) "
      "ON CONFLICT(id) DO UPDATE SET epoch=excluded.epoch");
  db::execute(st, {});
}

}  // namespace qm::events
