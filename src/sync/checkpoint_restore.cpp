/*
 * Turns a stored snapshot file back into rows of the live database and keeps the checkpoint table
 * consistent with the result. Both ways in, restore and bootstrap, resolve a blob key to a local
 * file, open it, compare its meta with this build, then empty and refill the projection tables.
 * The restore leaves transaction and bookkeeping to its caller, while the bootstrap also sets
 * cursors, flags and its own checkpoint row in one transaction. Detached blobs collect in a
 * removals object, so that files go only after the rows are committed. The service class at the
 * end forwards the event log's calls to the same helpers.
 */
#include "sync/checkpoint_restore.h"

#include <fmt/format.h>

#include <map>
#include <ranges>
#include <utility>
#include <vector>

#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "core/decimal_text.h"
#include "core/transaction.h"
#include "db/annotation_index.h"
#include "db/query.h"
#include "db/schema.h"
#include "db/schema_queries.h"
#include "db/side_connection.h"
#include "events/capability_epoch.h"
#include "events/hlc.h"
#include "events/projection_replay.h"
#include "events/projection_state.h"
#include "sync/backfill_state.h"
#include "sync/checkpoint_errors.h"
#include "sync/checkpoint_snapshot.h"
#include "sync/projection_checkpoints.h"
#include "sync/sync_cursors.h"

namespace qm::sync {


sql::Connection open_snapshot_file(const std::filesystem::path& path) {
  return db::open_hardened_side_connection(path);
}

namespace {

// The returned reference points into `meta`, so the map must outlive its use; passing a temporary
// map would leave it dangling.
const std::string& meta_lookup(const std::map<std::string, std::string>& meta, std::string_view key) {
  const auto it = meta.find(std::string(key));
  if (it == meta.end()) throw checkpoint_mismatch_error(fmt::format("checkpoint meta lacks `{}`", key));
  return it->second;
}

// An empty value is an error here, unlike in `remote_seq`, because there is no optional result to
// carry it.
std::int64_t meta_required(const std::map<std::string, std::string>& meta, std::string_view key) {
  const std::optional<std::int64_t> value = parse_decimal_i64(meta_lookup(meta, key));
  if (!value) throw checkpoint_mismatch_error(fmt::format("checkpoint meta `{}` is not an integer", key));
  return *value;
}

}  // namespace

SnapshotMeta read_snapshot_meta(sql::Connection& snapshot) {
  const std::map<std::string, std::string> meta = query_checkpoint_meta(snapshot);
  SnapshotMeta m;
  // An absent or empty value is legal for this key alone: the writer stores "" when it was given
  // no relay sequence. So "" leaves the field unset, "42" gives 42 and "abc" throws.
  if (const auto it = meta.find("remote_seq"); it != meta.end() && !it->second.empty()) {
    m.remote_seq = parse_decimal_i64(it->second);
    // Without this check a malformed number would pass for a snapshot that simply has no frontier.
    if (!m.remote_seq) throw checkpoint_mismatch_error("checkpoint meta `remote_seq` is not an integer");
  }
  m.format = meta_required(meta, "format");
  m.schema_version = meta_required(meta, "schema_version");
  m.hlc_wall_ms = meta_required(meta, "hlc_wall_ms");
  m.hlc_counter = meta_required(meta, "hlc_counter");
  m.hlc_device = meta_lookup(meta, "hlc_device");
  m.event_count = meta_required(meta, "event_count");
  m.device_id = meta_lookup(meta, "device_id");
  m.created_at = meta_lookup(meta, "created_at");
  return m;
}

namespace {

// Identifiers cannot be bound as parameters, so each name is quoted into the SQL text. Columns id
// and note give "id", "note" with the quotes included; an empty list gives an empty string.
std::string quoted_column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += db::quote_sql_identifier(columns[i]);
  }
  return out;
}

// Copies by position: value i of the snapshot row goes to column i of the live table. That is
// correct only because copy_snapshot_tables has already compared both column lists, so call it
// after that check and on an emptied table.
void refill_table(sql::Connection& live, sql::Connection& snapshot, std::string_view table) {
  const std::vector<std::string> live_columns = query_table_column_names(live, table);
  const std::vector<std::string> snapshot_columns = query_table_column_names(snapshot, table);
  sql::Statement rows = db::prepare_statement(
      snapshot, fmt::format("SELECT {} FROM {}", quoted_column_list(snapshot_columns), db::quote_sql_identifier(table)));
  std::string placeholders;
  // Numbers the parameters from 1, as SQLite does: three columns give "?1, ?2, ?3".
  for (std::size_t i = 0; i < live_columns.size(); ++i) placeholders += fmt::format("{}?{}", i > 0 ? ", " : "", i + 1);
  sql::Statement insert = db::prepare_statement(
      live, fmt::format("INSERT INTO {} ({}) VALUES ({})", db::quote_sql_identifier(table), quoted_column_list(live_columns),
                        placeholders));
  const int n = rows.column_count();
  while (rows.step()) {
    // Values cross from the snapshot's connection in their storage classes, read in place.
    sql::bind_current_row(insert, rows, n);
    insert.run();
    // The statement is prepared once per table and must be reset before the next row can be bound
    // to it.
    insert.reset();
  }
}

// One manifest row held as owned values. The optional fields are the columns that may be NULL; the
// key and the creation time must be present.
struct ManifestBlob {
  std::string key;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> sha256;
  std::string created_at;
};

void register_manifest_blobs(sql::Connection& live, sql::Connection& snapshot) {
  sql::Statement rows = db::prepare_statement(
      snapshot, "SELECT key, kind, mime_type, byte_size, sha256, created_at FROM " + db::quote_sql_identifier("blob_manifest"));
  // A key that is already registered is skipped by OR IGNORE, so a blob this device holds keeps
  // its storage_uri instead of having it overwritten with NULL.
  sql::Statement insert = db::prepare_statement(
      live,
      "INSERT OR IGNORE INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, sync_required,\n"
      "  created_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7)");
  while (rows.step()) {
    // Column 1, the kind, is selected but not read, which is why the indexes below go from 0 to 2.
    const db::Row r(rows);
    // The stored kind column is not trusted: the key's prefix decides kind and sync flag.
    const ManifestBlob blob{r.text(0), r.optional_text(2), r.optional_integer(3), r.optional_text(4), r.text(5)};
    const blobs::BlobKind kind = blobs::blob_kind_for_key(blob.key);
    db::execute(insert, {blob.key, kind.kind, blob.mime_type, blob.byte_size, blob.sha256,
                              kind.sync_required ? 1 : 0, blob.created_at});
  }
}

}  // namespace

// Opens no transaction itself: a failure after the first DELETE is undone only by the caller's
// rollback.
void copy_snapshot_tables(sql::Connection& live, sql::Connection& snapshot) {
  // Every table passes before the first deletion, so a snapshot of another shape costs no writes.
  for (std::string_view table : events::kProjectionTables) {
    // The vectors compare names, order and count together, so two swapped columns are refused as
    // well. Types are not compared, since a snapshot's columns carry none.
    if (query_table_column_names(live, table) != query_table_column_names(snapshot, table))
      throw checkpoint_mismatch_error(fmt::format("checkpoint table `{}` has a different shape than this build", table));
  }
  // The annotations come back row by row: their index is filled once, after the last.
  db::DeferredAnnotationIndex index(live);
  for (std::string_view table : events::kProjectionTables) live.exec("DELETE FROM " + db::quote_sql_identifier(table));
  // Parents before children on the way back in.
  for (std::string_view table : events::kProjectionTables | std::views::reverse) refill_table(live, snapshot, table);
  // A snapshot taken while a negative reading amount could still lower the sums may hold a sum below 0;
  // it comes back as 0, nothing read, since a reading sum never goes below that.
  live.exec(
      "UPDATE reading_time_totals SET total_ms = 0 WHERE total_ms < 0;"
      "UPDATE reading_time_daily SET ms = 0 WHERE ms < 0;"
      "UPDATE reading_time_hourly SET ms = 0 WHERE ms < 0;");
  // Must follow the last annotation row and come before the caller commits, or the index would not
  // match the table.
  index.finish();
  register_manifest_blobs(live, snapshot);
}

namespace {

// The snapshot's file, opened, and its meta checked against this build; `what` starts the messages
// ("checkpoint" for a restore, "snapshot" for a bootstrap).
struct OpenedSnapshot {
  sql::Connection connection;
  SnapshotMeta meta;
  std::uint64_t byte_size = 0;
};

// Nothing is written here, so a refusal leaves the live tables as they were. If a check throws,
// the local struct is destroyed and the snapshot connection closes with it.
OpenedSnapshot open_checked_snapshot(sql::Connection& conn, const std::filesystem::path& data_dir,
                                     std::string_view blob_key, std::string_view what) {
  const std::optional<blobs::ResolvedBlob> blob = blobs::resolve_blob_file(conn, data_dir, blob_key);
  if (!blob) throw checkpoint_mismatch_error(fmt::format("{} blob `{}` has no local bytes", what, blob_key));
  OpenedSnapshot opened{open_snapshot_file(blob->path), {}, blob->byte_size};
  opened.meta = read_snapshot_meta(opened.connection);
  // Both numbers must be equal: an older schema is refused just like a newer one, because the copy
  // moves rows as they are and migrates nothing.
  if (opened.meta.format != kSnapshotFormat || opened.meta.schema_version != db::kLatestSchemaVersion) {
    throw checkpoint_mismatch_error(fmt::format("{} format {}/schema {} does not match this build ({}/{})", what,
                                                opened.meta.format, opened.meta.schema_version, kSnapshotFormat,
                                                db::kLatestSchemaVersion));
  }
  return opened;
}

// Shared by the public function and the service class, whose checkpoint types differ but both
// supply a blob key. A missing frontier is accepted here; only the bootstrap needs one.
void restore_from_checkpoint_blob(sql::Connection& conn, const std::filesystem::path& data_dir,
                                  std::string_view blob_key) {
  OpenedSnapshot snapshot = open_checked_snapshot(conn, data_dir, blob_key, "checkpoint");
  copy_snapshot_tables(conn, snapshot.connection);
}

}  // namespace

void restore_from_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                             const ProjectionCheckpoint& checkpoint) {
  restore_from_checkpoint_blob(conn, data_dir, checkpoint.blob_key);
}

ProjectionCheckpoint restore_checkpoint_bootstrap(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                          std::string_view blob_key) {
  // Under the same lock as the transaction below: nothing can confirm an event in between.
  if (query_unqueued_event_count(conn) > 0)
    throw checkpoint_precondition_error("the local log holds confirmed history; bootstrap replays the mailbox instead");
  // Opened and checked before the transaction starts, so an unusable snapshot fails before any
  // live write.
  OpenedSnapshot snapshot = open_checked_snapshot(conn, data_dir, blob_key, "snapshot");
  if (!snapshot.meta.remote_seq) throw checkpoint_mismatch_error("snapshot carries no mailbox frontier");
  const std::int64_t frontier = *snapshot.meta.remote_seq;
  const events::Hlc stamp = snapshot.meta.stamp();

  blobs::BlobFileRemovals removals;
  ProjectionCheckpoint recorded = sql::in_deferred_transaction(conn, [&] {
    copy_snapshot_tables(conn, snapshot.connection);
    // The meta is already in memory, so the file is no longer needed. It is closed early because
    // the drop below may detach this very blob, whose file is then removed at the end.
    snapshot.connection = sql::Connection();
    events::renew_capability_change_epoch(conn);
    // With a frontier of 500 the forward feed stands at "500" and the backfill feed at "0", while
    // 500 is also stored as the backfill frontier below.
    set_sync_cursor(conn, SyncCursor{std::string(kEventsFeed), std::to_string(frontier), stamp});
    set_sync_cursor(conn, SyncCursor{std::string(kEventsBackfillFeed), "0", std::nullopt});
    // If the key already has a row, only its origin and published flag change; its stamp, counts
    // and creation time stay as they were.
    sql::Statement st = db::prepare_statement(
        conn,
        "INSERT INTO projection_checkpoints (blob_key, schema_version, hlc_wall_ms, hlc_counter, hlc_device,\n"
        "  remote_seq, event_count, byte_size, origin, published, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'bootstrap', 1, ?9)\n"
        "ON CONFLICT(blob_key) DO UPDATE SET origin = 'bootstrap', published = 1");
    db::execute(st, {blob_key, db::kLatestSchemaVersion, stamp.wall_ms, stamp.counter, stamp.device_id,
                          frontier, snapshot.meta.event_count, static_cast<std::int64_t>(snapshot.byte_size),
                          snapshot.meta.created_at});
    set_log_complete(conn, false);
    set_backfill_frontier(conn, frontier);
    // Has to run before the branch below, which may set the flag to true again.
    events::set_projections_stale(conn, false);
    // Read back to obtain the row id, and before the drop, so that the record can still be
    // returned if its row is deleted.
    ProjectionCheckpoint record = query_projection_checkpoint_by_blob(conn, blob_key);

    // With an empty log there is nothing to replay or drop, and the copied tables stand as they
    // are.
    if (const std::optional<events::Hlc> oldest = events::query_oldest_event_hlc(conn)) {
      // An equal stamp takes this branch too, but the drop removes only checkpoints strictly after
      // the event, so this row then survives and keeps its id.
      if (*oldest <= record.hlc) {
        // A local event the snapshot does not include lies before it: every checkpoint after that event
        // is wrong, and the projections wait for the catch-up that the closing backfill runs.
        drop_checkpoints_after(conn, data_dir, *oldest, std::nullopt, removals);
        events::set_projections_stale(conn, true);
        sql::Statement kept = db::prepare_statement(conn, kCheckpointByBlobSql);
        if (!db::query_row_optional(kept, {blob_key}, checkpoint_from_row)) record.id = 0;
      } else {
        // The oldest event is later than the checkpoint, so all events in the log are, and the
        // replay leaves none out.
        events::replay_events_after(conn, record.hlc);
      }
    }
    return record;
  });
  // Reached only once the transaction has succeeded. Deleting files inside it could leave rows,
  // restored by a rollback, pointing at files that are gone.
  removals.remove_files();
  return recorded;
}

// With `seq` 40, a checkpoint at remote_seq 42 or 40 is kept, while one at 39 or without a
// remote_seq is dropped. Without `seq` no checkpoint is spared. The caller must remove the files
// in `removals` after its commit.
std::uint64_t drop_checkpoints_after(sql::Connection& conn, const std::filesystem::path& data_dir,
                                     const events::Hlc& stamp, std::optional<std::int64_t> seq,
                                     blobs::BlobFileRemovals& removals) {
  std::uint64_t dropped = 0;
  for (const CheckpointStub& c : query_checkpoints_after_hlc(conn, stamp)) {
    // Taken when the relay already held this event: the checkpoint includes it.
    if (seq && c.remote_seq && *c.remote_seq >= *seq) continue;
    removals.detach(conn, data_dir, c.blob_key);
    sql::Statement st = db::prepare_statement(conn, "DELETE FROM projection_checkpoints WHERE id = ?1");
    db::execute(st, {c.id});
    ++dropped;
  }
  return dropped;
}

std::optional<events::CheckpointStart> StoredCheckpointServices::latest_checkpoint_for_schema(
    sql::Connection& conn) {
  // The `sync::` qualifier is needed: inside the class the bare name finds this member first, and
  // the call would not reach the free function.
  const std::optional<ProjectionCheckpoint> latest = sync::latest_checkpoint_for_schema(conn);
  if (!latest) return std::nullopt;
  return latest->start();
}

void StoredCheckpointServices::restore_from_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                       const events::CheckpointStart& checkpoint) {
  restore_from_checkpoint_blob(conn, data_dir, checkpoint.blob_key);
}

// Drops this one checkpoint whatever its stamp or sequence, with the same detach and delete as the
// loop above; file removal is again left to the caller.
void StoredCheckpointServices::discard_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                  const events::CheckpointStart& checkpoint,
                                                  blobs::BlobFileRemovals& removals) {
  removals.detach(conn, data_dir, checkpoint.blob_key);
  sql::Statement drop = db::prepare_statement(conn, "DELETE FROM projection_checkpoints WHERE id = ?1");
  db::execute(drop, {checkpoint.id});
}

std::uint64_t StoredCheckpointServices::drop_checkpoints_after(sql::Connection& conn,
                                                               const std::filesystem::path& data_dir,
                                                               const events::Hlc& stamp,
                                                               std::optional<std::int64_t> seq,
                                                               blobs::BlobFileRemovals& removals) {
  return sync::drop_checkpoints_after(conn, data_dir, stamp, seq, removals);
}

}  // namespace qm::sync
