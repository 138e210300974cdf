// The checkpoint snapshot file and its writer. A snapshot is an ordinary SQLite file holding a copy of
// the 19 projection tables (column names only: no types, constraints or indexes; every value in its own
// storage class), `blob_manifest` (the live blobs sync carries) and `checkpoint_meta` (nine text pairs:
// format, schema version, the stamp of the newest event covered, the relay frontier, the event count, the
// writing device and the time). It lives in the blob store under "snapshot:v53:<device>:<ms>-<counter>",
// a key whose kind sync never pushes; the web application uploads it itself when publishing.
//
// write_checkpoint_snapshot runs on the connection held under the `Db` lock for its whole length and
// outside any transaction of it (the copies rely on that lock for their consistency); the snapshot file
// has a connection of its own that the call opens and closes, which reads the live tables through a
// read-only attachment of the live database. Failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/sqlite.h"
#include "events/event_row.h"
#include "sync/checkpoint_queries.h"

namespace qm::sync {

// The version of the snapshot file format this build writes and reads.
inline constexpr std::int64_t kSnapshotFormat = 1;
inline constexpr std::string_view kSnapshotMimeType = "application/vnd.sqlite3";

// "snapshot:v" schema ":" device ":" wall ms "-" counter. Two checkpoints of one device at the same
// newest event share the key (the later one replaces the file).
std::string snapshot_blob_key(std::string_view device_id, const events::Hlc& stamp);

// `copy_table_to_snapshot`: prepares `select` on `snapshot` (it reads the live tables through the
// attachment the writer makes there), creates `target` in the snapshot's main database with the
// statement's column names (each double-quoted, nothing else), and moves every row into it with one
// INSERT … SELECT, each value in its storage class. A select that takes parameters is refused with the
// parameter-count error. Returns the number of rows copied.
std::uint64_t copy_table_to_snapshot(sql::Connection& snapshot, std::string_view target, std::string_view select);

// `write_checkpoint_snapshot`: writes blobs/<name>.tmp (journal and synchronous off, one transaction, no
// free page left: VACUUM runs only when there is one), flushes and hashes it, renames it onto
// blobs/<name>, flushes the blob folder, and then in one transaction registers the blob and inserts (or,
// for an existing key, updates remote_seq, event_count, byte_size, origin and created_at of) its
// `projection_checkpoints` row, which it reads back and returns. An empty log fails with
// "sync/checkpoint-precondition" "the log is empty; nothing to checkpoint" before any file or folder is
// made. A failure before the rename removes the staging file and leaves any earlier file of the key as
// it was; a failure after it (the folder's flush, the registration) leaves the renamed file unregistered
// (a later checkpoint of the same key replaces it). The caller has checked its own preconditions;
// `origin` is "local" or "publish". The file calls but SQLite's own go through `fs`.
ProjectionCheckpoint write_checkpoint_snapshot(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                       std::string_view origin, std::optional<std::int64_t> remote_seq,
                                                       FileSystem& fs = posix_file_system());

}  // namespace qm::sync
