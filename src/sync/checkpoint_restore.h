// Reading checkpoint snapshots back into the live database: `restore_from_checkpoint` (the projection
// catch-up rebuilds from the newest checkpoint through it), `restore_checkpoint_bootstrap` (a device
// without confirmed history takes a snapshot downloaded from the relay, replays its own later events on
// top and opens the backfill of the older relay events) and `drop_checkpoints_after` (the checkpoints an
// earlier event makes wrong). StoredCheckpointServices hands these to the event log.
//
// Every snapshot is opened on the hardened read-only side connection (db/side_connection.h), private to
// one call and closed before it returns, so nothing stored in a downloaded file runs. The live work runs
// on the connection held under the `Db` lock: the restore and the drop inside the caller's transaction,
// the bootstrap in one transaction of its own. Failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "blobs/blob_file_removals.h"
#include "core/sqlite.h"
#include "events/checkpoint_services.h"
#include "events/event_row.h"
#include "sync/checkpoint_queries.h"

namespace qm::sync {

// The nine pairs of a snapshot's checkpoint_meta, parsed.
struct SnapshotMeta {
  std::optional<std::int64_t> remote_seq;  // the relay frontier; none for an absent key or ""
  std::int64_t format = 0;
  std::int64_t schema_version = 0;
  std::int64_t hlc_wall_ms = 0;
  std::int64_t hlc_counter = 0;
  std::string hlc_device;
  std::int64_t event_count = 0;
  std::string device_id;
  std::string created_at;

  // The stamp of the newest event the snapshot includes.
  events::Hlc stamp() const { return {hlc_wall_ms, hlc_counter, hlc_device}; }
};

// `open_snapshot_file`: the hardened read-only connection to a snapshot file (never created).
sql::Connection open_snapshot_file(const std::filesystem::path& path);

// `read_snapshot_meta`: remote_seq first ("checkpoint meta `remote_seq` is not an integer"), then format,
// schema_version, hlc_wall_ms, hlc_counter, hlc_device, event_count, device_id, created_at; the first
// missing key fails with "checkpoint meta lacks `<key>`", the first integer that does not parse with
// "checkpoint meta `<key>` is not an integer" (both "sync/checkpoint-mismatch"). A missing table is the
// database error.
SnapshotMeta read_snapshot_meta(sql::Connection& snapshot);

// `copy_snapshot_tables`: checks that every projection table of the snapshot has exactly the live
// table's column names in the live order ("checkpoint table `<t>` has a different shape than this
// build") before anything is deleted; empties the live tables in list order, refills them in reverse
// order with every value as stored but a reading-time sum below 0, which comes back as 0 (the
// annotation index filled once, after the last row: inside the caller's transaction), and registers each
// manifest blob the live registry lacks (kind and sync flag from its key, no file, no push state).
void copy_snapshot_tables(sql::Connection& live, sql::Connection& snapshot);

// `restore_from_checkpoint`: the checkpoint's snapshot blob ("checkpoint blob `<key>` has no local
// bytes" without a live file), format 1 and schema 53 ("checkpoint format <f>/schema <s> does not match
// this build (1/53)"), then copy_snapshot_tables; inside the caller's transaction, which it relies on.
void restore_from_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                             const ProjectionCheckpoint& checkpoint);

// `restore_checkpoint_bootstrap`: refuses a log holding confirmed history, a blob without local bytes
// ("snapshot blob `<key>` …"), a foreign format or schema ("snapshot format …"), a snapshot without a
// frontier ("snapshot carries no mailbox frontier"); then in one transaction: the tables, a new change
// epoch, the "events" cursor at the frontier with the snapshot's stamp, the "events-backfill" cursor at
// "0", the checkpoint row of origin "bootstrap" (published), the backfill opened (log_complete 0, the
// frontier, projections not stale); the device's own events stamped after the checkpoint replayed on
// top, or, when one is at or before it, the checkpoints after the oldest event dropped and the
// projections marked stale. Returns the recorded checkpoint; when the drop removed it, the record as read
// with id 0 (no row any more), so the caller has nothing to publish or mark. Dropped snapshot files are
// removed after the commit.
ProjectionCheckpoint restore_checkpoint_bootstrap(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                          std::string_view blob_key);

// `drop_checkpoints_after`: every checkpoint stamped strictly after `stamp` is dropped (its blob detached
// into `removals`, its row deleted), except, when `seq` is given, one whose remote_seq is at least `seq`
// (taken when the relay already held that event). Inside the caller's transaction; returns the count.
std::uint64_t drop_checkpoints_after(sql::Connection& conn, const std::filesystem::path& data_dir,
                                     const events::Hlc& stamp, std::optional<std::int64_t> seq,
                                     blobs::BlobFileRemovals& removals);

// The event log's checkpoint services over the functions above; installed at start-up.
class StoredCheckpointServices final : public events::CheckpointServices {
 public:
  std::optional<events::CheckpointStart> latest_checkpoint_for_schema(sql::Connection& conn) override;
  void restore_from_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                               const events::CheckpointStart& checkpoint) override;
  void discard_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                          const events::CheckpointStart& checkpoint, blobs::BlobFileRemovals& removals) override;
  std::uint64_t drop_checkpoints_after(sql::Connection& conn, const std::filesystem::path& data_dir,
                                       const events::Hlc& stamp, std::optional<std::int64_t> seq,
                                       blobs::BlobFileRemovals& removals) override;
};

}  // namespace qm::sync
