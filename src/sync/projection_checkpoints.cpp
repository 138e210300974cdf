/*
 * Decides when a projection checkpoint is written, whether one may be published and which old ones
 * go. Maintenance measures the events since the newest checkpoint of the current schema, writes a
 * snapshot when enough have gathered and then prunes. Publishing writes through the same snapshot
 * function but first requires that log, projections and pull position agree. Pruning works on the
 * list across all schema versions, so checkpoints of an older schema also take up places among
 * those kept.
 */
#include "sync/projection_checkpoints.h"

#include "blobs/blob_store.h"
#include "db/query.h"
#include "db/schema.h"
#include "events/hlc.h"
#include "events/log_completeness.h"
#include "events/projection_state.h"
#include "sync/checkpoint_errors.h"
#include "sync/checkpoint_snapshot.h"
#include "sync/sync_cursors.h"

namespace qm::sync {

std::vector<ProjectionCheckpoint> list_checkpoints(sql::Connection& conn) {
  return query_checkpoint_list(conn);
}

std::optional<ProjectionCheckpoint> latest_checkpoint_for_schema(sql::Connection& conn) {
  return query_newest_projection_checkpoint(conn, db::kLatestSchemaVersion);
}

std::optional<ProjectionCheckpoint> maintain_checkpoints(sql::Connection& conn,
                                                                 const std::filesystem::path& data_dir,
                                                                 FileSystem& fs) {
  // A snapshot of stale projections would carry their outdated contents on, so none is written
  // until they have caught up.
  if (events::projections_stale(conn)) return std::nullopt;
  const std::optional<ProjectionCheckpoint> latest = latest_checkpoint_for_schema(conn);
  const std::int64_t since = latest ? events::query_event_count_after_hlc(conn, latest->hlc)
                                    : events::query_event_count_for_maintenance(conn);
  // With the threshold at 2000, a count of 1999 writes nothing and 2000 writes a checkpoint.
  if (since < kCheckpointEventThreshold) return std::nullopt;
  ProjectionCheckpoint written = write_checkpoint_snapshot(conn, data_dir, "local", events_pull_seq(conn), fs);
  prune_checkpoints(conn, data_dir, fs);
  return written;
}

ProjectionCheckpoint prepare_checkpoint_publish(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                        FileSystem& fs) {
  if (!events::log_complete(conn)) throw checkpoint_precondition_error("the log is still backfilling");
  if (events::projections_stale(conn)) throw checkpoint_precondition_error("projections are stale");
  if (query_unsynced_event_count(conn) > 0)
    throw checkpoint_precondition_error("some events are not confirmed in the mailbox");
  // Read once, so the position tested below is the very one recorded in the snapshot.
  const std::optional<std::int64_t> pulled = events_pull_seq(conn);
  if (!pulled) throw checkpoint_precondition_error("no pull cursor yet");
  // An event this device pushed after its last pull sits in the relay beyond the pulled position, so a
  // checkpoint claiming that position would hide it from whoever bootstraps from it.
  if (query_max_remote_event_seq(conn).value_or(0) > *pulled)
    throw checkpoint_precondition_error("events were pushed after the last pull; pull again first");
  return write_checkpoint_snapshot(conn, data_dir, "publish", pulled, fs);
}

std::uint64_t prune_checkpoints(sql::Connection& conn, const std::filesystem::path& data_dir, FileSystem& fs) {
  const bool complete = events::log_complete(conn);
  const std::vector<ProjectionCheckpoint> all = list_checkpoints(conn);
  std::uint64_t deleted = 0;
  // The list is newest first, so starting at index 3 skips the three to keep. With five entries,
  // an open backfill and a bootstrap checkpoint at index 3, only index 4 is deleted and the result
  // is 1.
  for (std::size_t i = kCheckpointsKept; i < all.size(); ++i) {
    const ProjectionCheckpoint& c = all[i];
    // A backfill still rests on the checkpoint it started from.
    if (!complete && c.origin == "bootstrap") continue;
    // The blob goes before the row: if this throws, the row is still listed and a later call can
    // find the checkpoint again.
    blobs::delete_blob_object(conn, data_dir, c.blob_key, fs);
    sql::Statement st = db::prepare_statement(conn, "DELETE FROM projection_checkpoints WHERE id = ?1");
    db::execute(st, {c.id});
    ++deleted;
  }
  return deleted;
}

void mark_checkpoint_published(sql::Connection& conn, std::int64_t id) {
  sql::Statement st = db::prepare_statement(conn, "UPDATE projection_checkpoints SET published = 1 WHERE id = ?1");
  db::execute(st, {id});
}

}  // namespace qm::sync
