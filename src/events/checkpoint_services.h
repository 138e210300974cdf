// CheckpointServices: what the event log asks of the projection checkpoints that sync keeps (snapshots of
// the projection tables in the blob store): the newest checkpoint of this schema, restoring the
// projection tables from one, and dropping the checkpoints that a newly arrived earlier event makes wrong.
// The checkpoint store sits above the event log, so it reaches the log through this interface: it
// installs its implementation once at start-up, before any command runs. Until one is installed the log
// uses NoCheckpointServices, which reports that there is no checkpoint, so every catch-up is a full
// replay and no checkpoint is ever dropped.
//
// Every member runs on the caller's thread, inside the caller's transaction, on the connection it holds
// (the `Db` lock); none opens or ends a transaction. Failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "blobs/blob_file_removals.h"
#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::events {

// What the catch-up needs of a checkpoint: its row id, its snapshot blob and the stamp of the newest
// event it includes, from which the replay goes on. The checkpoint record itself is the store's.
struct CheckpointStart {
  std::int64_t id = 0;
  std::string blob_key;
  Hlc hlc;
  friend bool operator==(const CheckpointStart&, const CheckpointStart&) = default;
};

class CheckpointServices {
 public:
  virtual ~CheckpointServices() = default;

  // `latest_checkpoint_for_schema`: the newest checkpoint of the current schema version; absent
  // when there is none.
  virtual std::optional<CheckpointStart> latest_checkpoint_for_schema(sql::Connection& conn) = 0;

  // `restore_from_checkpoint`: replaces the projection tables with the checkpoint's snapshot, or throws;
  // any error means the checkpoint is unusable and the tables may be half written (the caller replaces
  // them again or rolls back).
  virtual void restore_from_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                                       const CheckpointStart& checkpoint) = 0;

  // Drops a checkpoint whose restore failed: its snapshot blob is detached into `removals` (its files
  // go once the caller has committed) and its row deleted.
  virtual void discard_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                                  const CheckpointStart& checkpoint, blobs::BlobFileRemovals& removals) = 0;

  // `drop_checkpoints_after`: deletes every checkpoint stamped strictly after `stamp`, except, when
  // `seq` is given, those whose remote_seq is not null and at least `seq`. Each dropped checkpoint's
  // snapshot blob is detached into `removals` (its files go once the caller has committed) and its row
  // deleted. Returns the number dropped.
  virtual std::uint64_t drop_checkpoints_after(sql::Connection& conn, const std::filesystem::path& data_dir,
                                               const Hlc& stamp, std::optional<std::int64_t> seq,
                                               blobs::BlobFileRemovals& removals) = 0;
};

// The services of a build without the checkpoint store: no checkpoint, nothing to drop. A restore or a
// discard is never asked for (there is nothing to restore from) and fails with "internal" if it is.
class NoCheckpointServices final : public CheckpointServices {
 public:
  std::optional<CheckpointStart> latest_checkpoint_for_schema(sql::Connection& conn) override;
  void restore_from_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                               const CheckpointStart& checkpoint) override;
  void discard_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                          const CheckpointStart& checkpoint, blobs::BlobFileRemovals& removals) override;
  std::uint64_t drop_checkpoints_after(sql::Connection& conn, const std::filesystem::path& data_dir, const Hlc& stamp,
                                       std::optional<std::int64_t> seq, blobs::BlobFileRemovals& removals) override;
};

// Installs the checkpoint store's services (start-up, before commands run); nullptr puts the default
// back.
void install_checkpoint_services(std::shared_ptr<CheckpointServices> services);
// The installed services, or the shared NoCheckpointServices.
CheckpointServices& installed_checkpoint_services();

}  // namespace qm::events
