/*
 * Runs the checkpoint reads by preparing a statement and passing each row to a small mapper that
 * returns a plain value. Whole-row queries share checkpoint_from_row, which finds columns by name;
 * the narrower ones read by position and so depend on the column order of their result.
 */
#include "sync/checkpoint_queries.h"

#include <utility>

#include "db/schema_queries.h"
#include "events/hlc.h"

namespace qm::sync {

using db::Row;

ProjectionCheckpoint checkpoint_from_row(const Row& row) {
  ProjectionCheckpoint c;
  c.id = row.integer("id");
  c.blob_key = row.text("blob_key");
  c.schema_version = row.integer("schema_version");
  c.hlc = events::hlc_from_named_columns(row);
  c.remote_seq = row.optional_integer("remote_seq");
  c.event_count = row.integer("event_count");
  c.byte_size = row.integer("byte_size");
  c.origin = row.text("origin");
  c.published = row.boolean("published");
  c.created_at = row.text("created_at");
  return c;
}

std::optional<std::int64_t> query_max_remote_event_seq(sql::Connection& conn) {
  // The cast makes MAX compare numbers: as text, '9' would beat '10'.
  sql::Statement st = db::prepare_statement(
      conn, "SELECT MAX(CAST(remote_id AS INTEGER)) FROM event_sync_state WHERE remote_id IS NOT NULL");
  // An aggregate without GROUP BY gives one row even when nothing matches, so the absent case
  // arrives as a NULL in that row, not as a missing row.
  return db::query_row(st, {}, [](const Row& r) { return r.optional_integer(0); });
}

namespace {

std::int64_t count_of(sql::Connection& conn, std::string_view sql) {
  sql::Statement st = db::prepare_statement(conn, sql);
  return db::query_row(st, {}, [](const Row& r) { return r.integer(0); });
}

}  // namespace

std::int64_t query_unsynced_event_count(sql::Connection& conn) {
  return count_of(conn, "SELECT COUNT(*) FROM event_sync_state WHERE push_state != 'synced'");
}

std::int64_t query_unqueued_event_count(sql::Connection& conn) {
  // The left join keeps events without a sync row, whose push_state is then NULL. NULL NOT IN
  // (...) is NULL, not true, so without the IS NULL test those events would drop out of the count.
  return count_of(conn,
                  "SELECT COUNT(*) FROM domain_events d\n"
                  "LEFT JOIN event_sync_state s ON s.event_id = d.id\n"
                  "WHERE s.push_state IS NULL OR s.push_state NOT IN ('pending', 'failed')");
}

ProjectionCheckpoint query_projection_checkpoint_by_blob(sql::Connection& conn, std::string_view blob_key) {
  sql::Statement st = db::prepare_statement(conn, kCheckpointByBlobSql);
  return db::query_row(st, {blob_key}, checkpoint_from_row);
}

std::optional<ProjectionCheckpoint> query_newest_projection_checkpoint(sql::Connection& conn,
                                                                       std::int64_t schema_version) {
  sql::Statement st = db::prepare_statement(conn, kNewestCheckpointOfSchemaSql);
  return db::query_row_optional(st, {schema_version}, checkpoint_from_row);
}

std::vector<ProjectionCheckpoint> query_checkpoint_list(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, kCheckpointListSql);
  return db::query_rows(st, {}, map_checkpoint_list_row);
}

CheckpointStub map_checkpoint_after_hlc_row(const Row& row) {
  return CheckpointStub{row.integer(0), row.text(1), row.optional_integer(2)};
}

std::vector<CheckpointStub> query_checkpoints_after_hlc(sql::Connection& conn, const events::Hlc& after) {
  // Asked once per staged remote event: a cached statement.
  sql::CachedStatement st = db::prepare_cached_statement(conn, kCheckpointsAfterHlcSql);
  // The values bind in the order of the SQL row comparison: wall time decides first, then counter,
  // then device. A checkpoint at wall 100, counter 2 comes after an event at wall 100, counter 1,
  // whatever the devices.
  return db::query_rows(*st, {after.wall_ms, after.counter, after.device_id}, map_checkpoint_after_hlc_row);
}

std::string map_table_info_name_row(const Row& row) { return row.text(1); }

std::vector<std::string> query_table_column_names(sql::Connection& conn, std::string_view table) {
  sql::Statement st = db::prepare_statement(conn, db::table_info_pragma(table));
  return db::query_rows(st, {}, map_table_info_name_row);
}

std::pair<std::string, std::string> map_checkpoint_meta_row(const Row& row) { return {row.text(0), row.text(1)}; }

std::map<std::string, std::string> query_checkpoint_meta(sql::Connection& snapshot) {
  sql::Statement st = db::prepare_statement(snapshot, "SELECT key, value FROM " + db::quote_sql_identifier("checkpoint_meta"));
  std::map<std::string, std::string> meta;
  // The query has no ORDER BY; the map sorts by key. If a key came twice, the row read last would
  // win.
  for (auto& [key, value] : db::query_rows(st, {}, map_checkpoint_meta_row)) meta.insert_or_assign(std::move(key), std::move(value));
  return meta;
}

}  // namespace qm::sync
