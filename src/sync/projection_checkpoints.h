// The register of projection checkpoints (`projection_checkpoints`) as the web application manages it:
// listing, maintenance (a local checkpoint once 2000 events of this schema have followed the newest
// one), publication (a checkpoint fit to upload, behind five preconditions), marking an upload, and
// pruning to the three newest (checkpoints restored from the relay spared while their backfill is open).
// The snapshot file itself is written by checkpoint_snapshot.h.
//
// Store functions on the connection held under the `Db` lock for their whole work (publication and its
// pruning under one hold); those that write or delete snapshot files also take the data directory.
// Failures are thrown as CommandError. The snapshot files are written and removed through `fs` (the
// real file system unless a test fails a call).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/file_system.h"
#include "core/sqlite.h"
#include "sync/checkpoint_queries.h"

namespace qm::sync {

// Events of the current schema after the newest checkpoint that make the next one due.
inline constexpr std::int64_t kCheckpointEventThreshold = 2000;
// Checkpoints that pruning keeps (besides the spared bootstrap ones).
inline constexpr std::size_t kCheckpointsKept = 3;

// `list_checkpoints`: every checkpoint of every schema version, newest first (stamp, then id).
std::vector<ProjectionCheckpoint> list_checkpoints(sql::Connection& conn);

// `latest_checkpoint_for_schema`: the newest checkpoint of the current schema version; none without one.
std::optional<ProjectionCheckpoint> latest_checkpoint_for_schema(sql::Connection& conn);

// `maintain_checkpoints`: none while the projections are stale or fewer than 2000 events follow the
// newest checkpoint of this schema (all events count without one); otherwise a checkpoint of origin
// "local" with the "events" pull sequence (none allowed), then pruning. A pruning failure is thrown
// although the new checkpoint stays written. Open backfills do not stop it.
std::optional<ProjectionCheckpoint> maintain_checkpoints(sql::Connection& conn,
                                                                 const std::filesystem::path& data_dir,
                                                                 FileSystem& fs = posix_file_system());

// `prepare_checkpoint_publish`: refuses, in this order, with "sync/checkpoint-precondition": "the log is
// still backfilling", "projections are stale", "some events are not confirmed in the mailbox", "no pull
// cursor yet", "events were pushed after the last pull; pull again first"; then writes a checkpoint of
// origin "publish" with the pull sequence. Does not prune (the command does, under the same lock).
ProjectionCheckpoint prepare_checkpoint_publish(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                        FileSystem& fs = posix_file_system());

// `prune_checkpoints`: keeps the three newest of the list and, while the log is incomplete, every
// "bootstrap" one; deletes the rest from newest to oldest, each its snapshot blob (the file goes first)
// and then its row, every statement committing by itself. The first failure stops it with the deletions
// made so far kept. Returns the number deleted.
std::uint64_t prune_checkpoints(sql::Connection& conn, const std::filesystem::path& data_dir,
                                FileSystem& fs = posix_file_system());

// `checkpoint_mark_published`: published = 1 on the row of `id`; an unknown id changes nothing.
void mark_checkpoint_published(sql::Connection& conn, std::int64_t id);

}  // namespace qm::sync
