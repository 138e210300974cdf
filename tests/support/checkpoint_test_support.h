// Shared pieces of the checkpoint and backfill tests: a real database with its data folder (the replay
// test database), events committed through the projector, snapshot files written by the real writer and
// then "downloaded" into another database's blob store, and snapshot files changed on purpose through a
// plain read-write connection.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blobs/blob_store.h"
#include "core/files.h"
#include "events/event_log.h"
#include "support/replay_test_support.h"
#include "sync/checkpoint_snapshot.h"

namespace qm::sync::testing {

using events::EventRow;
using events::Hlc;
using sync::ProjectionCheckpoint;
using events::testing::collection_created;
using events::testing::error_of;
using events::testing::make_event;

struct CheckpointDatabase : events::testing::ReplayDatabase {
  // `n` collection events of this device stamped wall ms start, start+1, …, through the projector.
  void commit_collections(int n, std::int64_t start = 1000, const std::string& prefix = "c") {
    std::vector<EventRow> batch;
    for (int i = 0; i < n; ++i)
      batch.push_back(collection_created(prefix + std::to_string(i), Hlc{start + i, 0, "dev"}, prefix + std::to_string(i)));
    events::commit_events_tx(conn, batch);
  }
  // Two collection events stamped 1000 and 1001, a row an earlier build stored at `wall` past what the
  // log holds, and a local checkpoint written over them.
  ProjectionCheckpoint checkpoint_over_a_row_past_the_log(std::int64_t wall) {
    commit_collections(2);
    store_directly("far", Hlc{wall, 0, "peer"}, "c-far");
    return write_checkpoint_snapshot(conn, data_dir(), "local", std::nullopt);
  }
  void exec(std::string_view sql) { conn.exec(sql); }
  std::string one(std::string_view sql) {
    auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }
  std::filesystem::path blob_path(const ProjectionCheckpoint& c) { return blob_file(c.blob_key); }
};

// The bytes of a file.
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return {text.begin(), text.end()};
}

// Runs `sql` on the snapshot file through a plain read-write connection (the file is changed on purpose).
inline void alter_snapshot(const std::filesystem::path& path, std::string_view sql) {
  sql::Connection c = sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  c.exec(sql);
}

// A device whose blob store receives snapshots from a source device.
struct SnapshotPair {
  CheckpointDatabase source;
  CheckpointDatabase target;

  // Writes a snapshot of the source (after its events) and stores its bytes in the target's blob store
  // under `key`, as the web application's download does; `edit` changes the file first.
  ProjectionCheckpoint download(const std::string& key, std::optional<std::int64_t> remote_seq,
                                std::string_view edit = {}) {
    ProjectionCheckpoint written = write_checkpoint_snapshot(source.conn, source.data_dir(), "publish", remote_seq);
    const std::filesystem::path copy = source.dir.path() / "edited.sqlite";
    std::filesystem::copy_file(source.blob_path(written), copy, std::filesystem::copy_options::overwrite_existing);
    if (!edit.empty()) alter_snapshot(copy, edit);
    blobs::store_blob_bytes(target.conn, target.data_dir(), key, kSnapshotMimeType, file_bytes(copy));
    written.blob_key = key;
    return written;
  }
};

}  // namespace qm::sync::testing
