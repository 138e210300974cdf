/*
 * Reads and writes one flag in a single row; the reader accepts a missing row and the writer
 * creates it, so neither depends on earlier setup.
 */
#include "events/projection_state.h"

#include "db/query.h"

namespace qm::events {

bool projections_stale(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT projections_stale FROM sync_profile WHERE id = 1");
  return db::query_row_optional(st, {}, [](const db::Row& row) { return row.integer(0) != 0; })
      .value_or(false);
}

void set_projections_stale(sql::Connection& conn, bool stale) {
  // On conflict just these two columns change, so the row's other columns keep their values, which
  // INSERT OR REPLACE would reset.
  sql::Statement st = db::prepare_statement(
      conn,
      "INSERT INTO sync_profile (id, projections_stale, updated_at) "
      "VALUES (1, ?1, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
      "ON CONFLICT(id) DO UPDATE SET projections_stale = excluded.projections_stale, "
      "updated_at = excluded.updated_at");
  db::execute(st, {stale ? 1 : 0});
}

}  // namespace qm::events
