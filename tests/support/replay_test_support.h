// Shared pieces of the replay, remote-event and rebuild tests: a real database with helpers to store
// events and read rows back, snapshot checkpoints registered as real blobs, and a double of the
// checkpoint services that works on the real projection_checkpoints table (restoring a checkpoint runs
// a statement batch that stands for its snapshot, unless the test marks it unusable).
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blobs/blob_store.h"
#include "core/command_error.h"
#include "support/event_test_support.h"
#include "events/checkpoint_services.h"
#include "events/event_log.h"
#include "events/log_transaction.h"
#include "db/local_device.h"
#include "db/query.h"
#include "sync/checkpoint_queries.h"

namespace qm::events::testing {

// Walls past what the log holds: its first one (the year 10000) and the sentinels 2^53 - 1 and 2^63 - 1.
inline constexpr std::array<std::int64_t, 3> kWallsPastTheLog = {db::kLogWallEndMs, 9007199254740991, INT64_MAX};

struct ReplayDatabase : EventDatabase {
  const std::filesystem::path& data_dir() const { return dir.path(); }

  // Stores events as they are (no projection), in one transaction.
  void store(const std::vector<EventRow>& events) {
    in_log_transaction(conn, [&] {
      for (const auto& e : events) insert_domain_event(conn, e, /*remote=*/false, std::nullopt);
    });
  }

  // A "collection.created" row written straight into the log, as an earlier build stored a peer's event
  // stamped past what the log can hold (its insert refuses such a stamp now); nothing is projected.
  void store_directly(const std::string& id, const Hlc& hlc, const std::string& collection_id) {
    auto st = db::prepare_statement(
        conn,
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) "
        "VALUES (?1, 'collection.created', ?2, ?3, ?4, json_object('collectionId', ?5, 'name', 'Shelf'), "
        "'2100-01-01T00:00:00.000Z')");
    db::execute(st, {id, hlc.wall_ms, hlc.counter, hlc.device_id, collection_id});
  }

  // Every row of a query, each as its columns joined with "|" (NULL as "NULL").
  std::vector<std::string> rows(std::string_view sql) {
    auto st = db::prepare_statement(conn, sql);
    return db::query_rows(st, {}, [](const db::Row& r) {
      std::string out;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i > 0) out += '|';
        if (r.type(i) == SQLITE_NULL) out += "NULL";
        else if (r.type(i) == SQLITE_INTEGER) out += std::to_string(r.integer(i));
        else out += r.text(i);
      }
      return out;
    });
  }

  // A checkpoint of schema 53 with a real snapshot blob "snapshot:<name>"; returns its id.
  std::int64_t add_checkpoint(const std::string& name, Hlc hlc, std::optional<std::int64_t> remote_seq = std::nullopt,
                              std::int64_t schema_version = 53) {
    const std::string key = "snapshot:" + name;
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    blobs::store_blob_bytes(conn, data_dir(), key, std::nullopt, bytes);
    auto st = db::prepare_statement(
        conn,
        "INSERT INTO projection_checkpoints (blob_key, schema_version, hlc_wall_ms, hlc_counter, hlc_device, "
        "remote_seq, event_count, byte_size, origin, published, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 3, 'local', 0, '2026-01-01T00:00:00.000Z')");
    db::execute(st, {key, schema_version, hlc.wall_ms, hlc.counter, hlc.device_id, remote_seq});
    return conn.last_insert_rowid();
  }
  std::filesystem::path blob_file(const std::string& key) {
    auto st = db::prepare_statement(conn, "SELECT storage_uri FROM blob_objects WHERE key = ?1");
    return data_dir() / db::query_row(st, {key}, [](const db::Row& r) { return r.text(0); });
  }
  std::vector<std::string> checkpoint_keys() {
    return rows("SELECT blob_key FROM projection_checkpoints ORDER BY id");
  }
};

// A drop request the double saw.
struct DropCall {
  Hlc stamp;
  std::optional<std::int64_t> seq;
  friend bool operator==(const DropCall&, const DropCall&) = default;
};

// The checkpoint services over the real projection_checkpoints table.
class CheckpointDouble final : public CheckpointServices {
 public:
  std::set<std::string> unusable;                   // blob keys whose restore fails
  std::map<std::string, std::string> snapshots;     // blob key -> SQL batch that a restore runs
  std::vector<std::string> restored;                // blob keys restored, in order
  std::vector<DropCall> drops;

  std::optional<CheckpointStart> latest_checkpoint_for_schema(sql::Connection& conn) override {
    const auto newest = sync::query_newest_projection_checkpoint(conn, 53);
    if (!newest) return std::nullopt;
    return newest->start();
  }
  void restore_from_checkpoint(sql::Connection& conn, const std::filesystem::path&,
                               const CheckpointStart& checkpoint) override {
    if (unusable.count(checkpoint.blob_key))
      throw new_app_error("sync/checkpoint-mismatch", "checkpoint blob `" + checkpoint.blob_key + "` has no local bytes");
    restored.push_back(checkpoint.blob_key);
    if (auto it = snapshots.find(checkpoint.blob_key); it != snapshots.end()) conn.exec(it->second);
  }
  void discard_checkpoint(sql::Connection& conn, const std::filesystem::path& data_dir,
                          const CheckpointStart& checkpoint, blobs::BlobFileRemovals& removals) override {
    removals.detach(conn, data_dir, checkpoint.blob_key);
    auto st = db::prepare_statement(conn, "DELETE FROM projection_checkpoints WHERE id = ?1");
    db::execute(st, {checkpoint.id});
  }
  std::uint64_t drop_checkpoints_after(sql::Connection& conn, const std::filesystem::path& data_dir, const Hlc& stamp,
                                       std::optional<std::int64_t> seq, blobs::BlobFileRemovals& removals) override {
    drops.push_back({stamp, seq});
    std::uint64_t dropped = 0;
    for (const sync::CheckpointStub& c : sync::query_checkpoints_after_hlc(conn, stamp)) {
      if (seq && c.remote_seq && *c.remote_seq >= *seq) continue;
      removals.detach(conn, data_dir, c.blob_key);
      auto st = db::prepare_statement(conn, "DELETE FROM projection_checkpoints WHERE id = ?1");
      db::execute(st, {c.id});
      ++dropped;
    }
    return dropped;
  }
};

}  // namespace qm::events::testing
