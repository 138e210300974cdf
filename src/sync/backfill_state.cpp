/*
 * Keeps the open or closed state of a backfill in one database row, which either setter creates on
 * first use. Each upsert updates only its own column and the change time, so neither setter
 * overwrites the other's value.
 */
#include "sync/backfill_state.h"

#include "db/query.h"

namespace qm::sync {

void set_log_complete(sql::Connection& conn, bool complete) {
  sql::Statement st = db::prepare_statement(
      conn,
      "INSERT INTO sync_profile (id, log_complete, updated_at) "
      "VALUES (1, ?1, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
      "ON CONFLICT(id) DO UPDATE SET log_complete = excluded.log_complete, updated_at = excluded.updated_at");
  db::execute(st, {complete ? 1 : 0});
}

void set_backfill_frontier(sql::Connection& conn, std::optional<std::int64_t> frontier) {
  sql::Statement st = db::prepare_statement(
      conn,
      "INSERT INTO sync_profile (id, backfill_frontier_seq, updated_at) "
      "VALUES (1, ?1, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
      "ON CONFLICT(id) DO UPDATE SET backfill_frontier_seq = excluded.backfill_frontier_seq, "
      "updated_at = excluded.updated_at");
  db::execute(st, {frontier});
}

std::optional<std::int64_t> backfill_frontier(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT backfill_frontier_seq FROM sync_profile WHERE id = 1");
  // The outer optional is empty when row 1 is missing, the inner one when the column is NULL;
  // value_or folds both into nullopt.
  return db::query_row_optional(st, {}, [](const db::Row& r) { return r.optional_integer(0); })
      .value_or(std::nullopt);
}

}  // namespace qm::sync
