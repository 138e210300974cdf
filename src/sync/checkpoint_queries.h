// The reads of the checkpoint store: the relay sequence and push-state counts that checkpoint upkeep
// compares, the rows of `projection_checkpoints` (the `ProjectionCheckpoint` record and its row
// conversion), the column lists of a table and the meta pairs of a checkpoint snapshot file.
//
// Read-only queries in the frame of db/query.h: every failure is thrown as the CommandError of
// map_db_error. The caller holds the connection (the `Db` lock for the main connection; a snapshot file's
// own connection for the meta read) and may run them inside or outside a transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/query.h"
#include "events/checkpoint_services.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::sync {

// One row of `projection_checkpoints`: a snapshot of the projection tables as they stood after the event
// stamped `hlc`.
struct ProjectionCheckpoint {
  std::int64_t id = 0;
  std::string blob_key;  // key of the snapshot blob
  std::int64_t schema_version = 0;
  events::Hlc hlc;
  std::optional<std::int64_t> remote_seq;  // relay sequence the device had pulled up to
  std::int64_t event_count = 0;
  std::int64_t byte_size = 0;
  std::string origin;  // "local", "publish" or "bootstrap"
  bool published = false;
  std::string created_at;
  friend bool operator==(const ProjectionCheckpoint&, const ProjectionCheckpoint&) = default;

  // What the event log's catch-up needs of it (events/checkpoint_services.h).
  events::CheckpointStart start() const { return {id, blob_key, hlc}; }
};

constexpr auto describe_record(json::RecordTag<ProjectionCheckpoint>) {
  using namespace qm::json;
  return record<ProjectionCheckpoint>("CheckpointMeta", Unknown::ignore,
                                      member("id", &ProjectionCheckpoint::id),
                                      member("blobKey", &ProjectionCheckpoint::blob_key),
                                      member("schemaVersion", &ProjectionCheckpoint::schema_version),
                                      member("hlc", &ProjectionCheckpoint::hlc),
                                      member("remoteSeq", &ProjectionCheckpoint::remote_seq),
                                      member("eventCount", &ProjectionCheckpoint::event_count),
                                      member("byteSize", &ProjectionCheckpoint::byte_size),
                                      member("origin", &ProjectionCheckpoint::origin),
                                      member("published", &ProjectionCheckpoint::published),
                                      member("createdAt", &ProjectionCheckpoint::created_at));
}

// The id, snapshot key and relay sequence of a checkpoint, as the drop after an earlier event needs them.
struct CheckpointStub {
  std::int64_t id = 0;
  std::string blob_key;
  std::optional<std::int64_t> remote_seq;
  friend bool operator==(const CheckpointStub&, const CheckpointStub&) = default;
};

// `checkpoint_from_row`: a whole row ("SELECT *") read by column name in the order id, blob_key,
// schema_version, hlc_wall_ms, hlc_counter, hlc_device, remote_seq, event_count, byte_size, origin,
// published, created_at; the first failing column ends the conversion.
ProjectionCheckpoint checkpoint_from_row(const db::Row& row);

// ---- checkpoint bookkeeping -----------------------------------------------------------------------------

// The highest relay sequence recorded for any event; absent when no event carries one.
std::optional<std::int64_t> query_max_remote_event_seq(sql::Connection& conn);
// Events whose push state is not 'synced' (events without a sync-state row do not count).
std::int64_t query_unsynced_event_count(sql::Connection& conn);
// Events not waiting to be pushed, those without a sync-state row included.
std::int64_t query_unqueued_event_count(sql::Connection& conn);

inline constexpr std::string_view kCheckpointByBlobSql = "SELECT * FROM projection_checkpoints WHERE blob_key = ?1";
inline constexpr std::string_view kNewestCheckpointOfSchemaSql =
    "SELECT * FROM projection_checkpoints\n"
    "WHERE schema_version = ?1\n"
    "ORDER BY hlc_wall_ms DESC, hlc_counter DESC, hlc_device DESC, id DESC\n"
    "LIMIT 1";
// `query_projection_checkpoint` by blob: the checkpoint just recorded for a key; a missing row fails
// with "Query returned no rows".
ProjectionCheckpoint query_projection_checkpoint_by_blob(sql::Connection& conn, std::string_view blob_key);
// `query_projection_checkpoint`, newest of a schema: ties of the stamp broken by the larger id; absent
// when the schema has no checkpoint.
std::optional<ProjectionCheckpoint> query_newest_projection_checkpoint(sql::Connection& conn,
                                                                       std::int64_t schema_version);

// ---- checkpoint lists and snapshot reads ----------------------------------------------------------------

inline constexpr std::string_view kCheckpointListSql =
    "SELECT * FROM projection_checkpoints\n"
    "ORDER BY hlc_wall_ms DESC, hlc_counter DESC, hlc_device DESC, id DESC";
inline ProjectionCheckpoint map_checkpoint_list_row(const db::Row& row) { return checkpoint_from_row(row); }
// Every checkpoint, newest first.
std::vector<ProjectionCheckpoint> query_checkpoint_list(sql::Connection& conn);

inline constexpr std::string_view kCheckpointsAfterHlcSql =
    "SELECT id, blob_key, remote_seq FROM projection_checkpoints\n"
    "WHERE (hlc_wall_ms, hlc_counter, hlc_device) > (?1, ?2, ?3)";
CheckpointStub map_checkpoint_after_hlc_row(const db::Row& row);
// The checkpoints stamped strictly after `after`, in no particular order.
std::vector<CheckpointStub> query_checkpoints_after_hlc(sql::Connection& conn, const events::Hlc& after);

// The name at position 1 of one "PRAGMA table_info" row.
std::string map_table_info_name_row(const db::Row& row);
// The column names of `table` in declared order; none when the table does not exist. The name is written
// as a double-quoted identifier, so any text is safe to pass.
std::vector<std::string> query_table_column_names(sql::Connection& conn, std::string_view table);

// One (key, value) pair of a snapshot's checkpoint_meta table; a NULL fails with the type mismatch.
std::pair<std::string, std::string> map_checkpoint_meta_row(const db::Row& row);
// Every pair of checkpoint_meta, ordered by key.
std::map<std::string, std::string> query_checkpoint_meta(sql::Connection& snapshot);

}  // namespace qm::sync
