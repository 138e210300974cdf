// The checkpoint and backfill commands through `quiremark --headless` over real databases and data
// folders: maintenance with its threshold, staleness and pruning, the publication preconditions in their
// order, marking, a published snapshot carried as bytes to a second device and bootstrapped there (and
// the snapshots of another shape or without bytes that it refuses), the backfill behind it, and a
// bootstrap that drops its own checkpoint. The sync state that no command sets yet (push states, pull
// cursors, the profile flags) is written into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blobs/blob_key.h"
#include "core/sqlite.h"
#include "db/query.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::HeadlessPeer;
using shell::testing::ok_bytes;
using shell::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json error(std::string_view code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}};
}
Json precondition(std::string_view message) { return error("sync/checkpoint-precondition", message); }
Json mismatch(std::string_view message) { return error("sync/checkpoint-mismatch", message); }

// `n` "collection.created" events stamped wall ms `first`, `first` + 1, … on `device`.
Json collections(int n, std::int64_t first, const std::string& prefix, const std::string& device = "dev") {
  Json events = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = prefix + std::to_string(i);
    events.push_back({{"id", id}, {"type", "collection.created"}, {"hlc", Json::array({first + i, 0, device})},
                      {"payload", {{"collectionId", id}, {"name", "Shelf"}}}});
  }
  return events;
}

Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One device: the headless host on a data folder of its own, and the test's own connection to the
// host's database file for what no command writes.
struct Device {
  TempDir root;
  HeadlessPeer host{root.path()};

  // The first reply comes once the host has opened its database, which the test's own writes need.
  Device() { EXPECT_EQ(host.call("checkpoint_list"), ok(Json::array())); }

  std::filesystem::path data_dir() const { return root.path() / "data" / "com.quiremark.app"; }
  sql::Connection open() const {
    sql::Connection conn = sql::Connection::open((data_dir() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
    conn.exec("PRAGMA busy_timeout = 5000");
    return conn;
  }
  void exec(const std::string& sql) const { open().exec(sql); }
  // Every row of `sql`, its columns joined by '|' (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) const {
    sql::Connection conn = open();
    sql::Statement st = db::prepare_statement(conn, sql);
    return db::query_rows(st, {}, [](const db::Row& r) {
      std::string out;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i > 0) out += '|';
        out += r.type(i) == SQLITE_NULL ? "NULL" : std::string(r.statement().column_text(i));
      }
      return out;
    });
  }
  std::string one(const std::string& sql) const {
    const auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }
  std::string device_id() const { return one("SELECT device_id FROM local_device WHERE id = 1"); }
  // The snapshot files in the blob folder, by name.
  std::vector<std::string> snapshot_files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(data_dir() / "blobs")) return names;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "blobs"))
      if (entry.path().filename().string().starts_with("snapshot")) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  // Every key of `keys` has its file in the blob folder.
  void expect_files_of(const std::vector<std::string>& keys) const {
    for (const std::string& key : keys)
      EXPECT_TRUE(std::filesystem::exists(data_dir() / "blobs" / blobs::percent_encode_blob_key(key))) << key;
  }
  void commit(const Json& events) {
    const Json reply = host.call("commit_events", {{"events", events}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 300);
  }
  // The blob keys of checkpoint_list, newest first.
  std::vector<std::string> listed_keys() {
    const Json list = host.call("checkpoint_list");
    std::vector<std::string> keys;
    for (const Json& c : list.at("ok")) keys.push_back(c.at("blobKey"));
    return keys;
  }
  // The state under which publication may go ahead: every event confirmed up to `seq`, pulled to `seq`.
  void confirm_all(std::int64_t seq) {
    exec("UPDATE event_sync_state SET push_state = 'synced', remote_id = '" + std::to_string(seq) +
         "'; INSERT INTO sync_cursors (feed_name, remote_cursor, updated_at) VALUES ('events', '" +
         std::to_string(seq) + "', 't') ON CONFLICT(feed_name) DO UPDATE SET remote_cursor = excluded.remote_cursor");
  }
  void set_profile(std::string_view assignments) {
    exec("INSERT INTO sync_profile (id, updated_at) VALUES (1, 't') ON CONFLICT(id) DO NOTHING; UPDATE sync_profile SET " +
         std::string(assignments) + " WHERE id = 1");
  }
};

TEST(CheckpointHeadless, MaintenanceTakesOneEvery2000EventsAndPrunesToThree) {
  Device d;
  EXPECT_EQ(d.host.call("checkpoint_maintain"), ok(nullptr));  // an empty log is below the threshold
  EXPECT_EQ(d.host.call("checkpoint_list"), ok(Json::array()));
  d.commit(collections(1999, 1000, "a"));
  EXPECT_EQ(d.host.call("checkpoint_maintain"), ok(nullptr));
  d.commit(collections(1, 2999, "b"));

  const Json first = d.host.call("checkpoint_maintain");
  ASSERT_TRUE(first.contains("ok") && first["ok"].is_object()) << first;
  const std::string device = d.device_id();
  const std::string file = "snapshot%3Av53%3A" + device + "%3A2999-0";
  const Json& c = first["ok"];
  EXPECT_EQ(c["blobKey"], "snapshot:v53:" + device + ":2999-0");
  EXPECT_EQ(c["schemaVersion"], 53);
  EXPECT_EQ(c["hlc"], (Json{{"wallMs", 2999}, {"counter", 0}, {"deviceId", "dev"}}));
  EXPECT_EQ(c["remoteSeq"], nullptr);
  EXPECT_EQ(c["eventCount"], 2000);
  EXPECT_EQ(c["origin"], "local");
  EXPECT_EQ(c["published"], false);
  EXPECT_EQ(c["byteSize"], std::filesystem::file_size(d.data_dir() / "blobs" / file));
  EXPECT_EQ(d.snapshot_files(), std::vector<std::string>{file});
  EXPECT_EQ(d.host.call("checkpoint_list"), ok(Json::array({c})));

  // Stale projections take no checkpoint whatever the count.
  d.set_profile("projections_stale = 1");
  d.commit(collections(2000, 10000, "s"));
  EXPECT_EQ(d.host.call("checkpoint_maintain"), ok(nullptr));
  d.set_profile("projections_stale = 0");

  // Five checkpoints keep the three newest, with their files; one spared while a backfill rests on it.
  std::vector<std::string> keys = {c["blobKey"]};
  const auto take = [&](std::int64_t first_wall) {
    d.commit(collections(2000, first_wall, "t" + std::to_string(first_wall)));
    const Json reply = d.host.call("checkpoint_maintain");
    ASSERT_TRUE(reply.contains("ok") && reply["ok"].is_object()) << reply;
    keys.insert(keys.begin(), reply["ok"]["blobKey"].get<std::string>());
  };
  for (std::int64_t wall : {20000, 30000, 40000, 50000}) take(wall);
  EXPECT_EQ(d.listed_keys(), std::vector<std::string>(keys.begin(), keys.begin() + 3));
  d.expect_files_of(d.listed_keys());

  d.exec("UPDATE projection_checkpoints SET origin = 'bootstrap' WHERE blob_key = '" + keys[2] + "'");
  d.set_profile("log_complete = 0");
  take(60000);
  EXPECT_EQ(d.listed_keys(), std::vector<std::string>(keys.begin(), keys.begin() + 4));
  d.set_profile("log_complete = 1");
  take(70000);
  const std::vector<std::string> kept = d.listed_keys();
  EXPECT_EQ(kept, std::vector<std::string>(keys.begin(), keys.begin() + 3));
  d.expect_files_of(kept);
  // The pruned ones' files go once the prune's commit is on disk: at the latest as the program ends.
  EXPECT_EQ(d.host.end_input_and_wait(), 0);
  EXPECT_EQ(d.snapshot_files().size(), 3u);
}

TEST(CheckpointHeadless, PublicationRefusesInOrderThenWritesAndMarks) {
  Device d;
  d.confirm_all(0);
  EXPECT_EQ(d.host.call("checkpoint_prepare_publish"), precondition("the log is empty; nothing to checkpoint"));
  EXPECT_EQ(d.snapshot_files(), std::vector<std::string>{});

  // Every precondition broken at first; each step mends the one that was reported.
  d.commit(collections(2, 1000, "c"));
  d.set_profile("log_complete = 0, projections_stale = 1");
  d.exec("DELETE FROM sync_cursors");
  const struct {
    const char* message;
    const char* mend;
  } steps[] = {
      {"the log is still backfilling", "UPDATE sync_profile SET log_complete = 1"},
      {"projections are stale", "UPDATE sync_profile SET projections_stale = 0"},
      {"some events are not confirmed in the mailbox",
       "UPDATE event_sync_state SET push_state = 'synced', remote_id = '11'"},
      {"no pull cursor yet", "INSERT INTO sync_cursors (feed_name, remote_cursor, updated_at) VALUES ('events', '10', 't')"},
      {"events were pushed after the last pull; pull again first", "UPDATE sync_cursors SET remote_cursor = '11'"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(d.host.call("checkpoint_prepare_publish"), precondition(step.message));
    EXPECT_EQ(d.host.call("checkpoint_list"), ok(Json::array()));
    d.exec(step.mend);
  }
  const Json published = d.host.call("checkpoint_prepare_publish");
  ASSERT_TRUE(published.contains("ok")) << published;
  EXPECT_EQ(published["ok"]["origin"], "publish");
  EXPECT_EQ(published["ok"]["remoteSeq"], 11);
  EXPECT_EQ(published["ok"]["published"], false);
  const Json id = published["ok"]["id"];

  EXPECT_EQ(d.host.call("checkpoint_mark_published", {{"id", id}}), ok(nullptr));
  EXPECT_EQ(d.host.call("checkpoint_mark_published", {{"id", 999}}), ok(nullptr));
  // The same newest event again: the same key and row, still published, its origin taken anew.
  const Json again = d.host.call("checkpoint_prepare_publish");
  ASSERT_TRUE(again.contains("ok")) << again;
  EXPECT_EQ(again["ok"]["id"], id);
  EXPECT_EQ(again["ok"]["blobKey"], published["ok"]["blobKey"]);
  EXPECT_EQ(again["ok"]["published"], true);
  EXPECT_EQ(d.host.call("checkpoint_list")["ok"].size(), 1u);

  EXPECT_EQ(d.host.call("checkpoint_mark_published"),
            (Json{{"error", "invalid args `id` for command `checkpoint_mark_published`: command "
                            "checkpoint_mark_published missing required key id"}}));
  const Json text_id = d.host.call("checkpoint_mark_published", {{"id", "1"}});
  ASSERT_TRUE(text_id.contains("error") && text_id["error"].is_string()) << text_id;
  EXPECT_TRUE(text_id["error"].get<std::string>().starts_with("invalid args `id` for command `checkpoint_mark_published`: "))
      << text_id;
}

// A snapshot published by a device of its own (three collections stamped 1000..1002 on "dev", frontier
// `frontier`), as the bytes the web application downloads, with its key.
struct Published {
  std::string key;
  Bytes bytes;
};
Published publish_snapshot(std::int64_t frontier) {
  Device source;
  source.commit(collections(3, 1000, "c"));
  source.confirm_all(frontier);
  const Json reply = source.host.call("checkpoint_prepare_publish");
  EXPECT_TRUE(reply.contains("ok")) << reply;
  const std::string key = reply["ok"]["blobKey"];
  return {key, ok_bytes(source.host.request({{"cmd", "get_blob"}, {"args", {{"key", key}}}}))};
}

// Stores `bytes` in the device's blob store under `key`, as the web application's download does, after
// running `edit` on a copy of them when one is given.
void download(Device& d, const std::string& key, const Bytes& bytes, const std::string& edit = {}) {
  Bytes stored = bytes;
  if (!edit.empty()) {
    const auto copy = d.root.path() / "edited.sqlite";
    {
      std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      sql::Connection c = sql::Connection::open(copy.string(), SQLITE_OPEN_READWRITE);
      c.exec(edit);
    }
    stored = file_bytes(copy);
  }
  const Json reply = d.host.call_raw("put_blob", {{"x-blob-key", key}, {"X-Blob-Mime", "application/vnd.sqlite3"}}, stored);
  ASSERT_TRUE(reply.contains("ok")) << reply;
}

TEST(CheckpointHeadless, ABootstrapFromAPublishedSnapshotThenTheBackfill) {
  const Published snapshot = publish_snapshot(10);
  Device d;
  EXPECT_EQ(d.host.call("sync_backfill_status"), ok(nullptr));
  EXPECT_EQ(d.host.call("sync_backfill_settle"), ok(nullptr));
  EXPECT_EQ(d.host.call("sync_backfill_events", {{"events", Json::array()}, {"seqs", Json::array()}}),
            precondition("no backfill is open on this device"));

  // Snapshots that do not fit, or have no bytes, are refused before anything is written.
  download(d, "snapshot:gone", snapshot.bytes);
  std::filesystem::remove(d.data_dir() / "blobs" / "snapshot%3Agone");
  const struct {
    const char* rule;
    const char* edit;
    Json expected;
  } refusals[] = {
      {"schema 52", "UPDATE checkpoint_meta SET value = '52' WHERE key = 'schema_version'",
       mismatch("snapshot format 1/schema 52 does not match this build (1/53)")},
      {"extra column", "ALTER TABLE books ADD COLUMN extra",
       mismatch("checkpoint table `books` has a different shape than this build")},
      {"no frontier", "UPDATE checkpoint_meta SET value = '' WHERE key = 'remote_seq'",
       mismatch("snapshot carries no mailbox frontier")},
      {"a view in place of a table: refused, never run",
       "DROP TABLE collections; CREATE VIEW collections AS SELECT 'v' AS id, 'n' AS name, 't' AS created_at", nullptr},
  };
  int n = 0;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.rule);
    const std::string key = "snapshot:bad" + std::to_string(n++);
    download(d, key, snapshot.bytes, r.edit);
    const Json reply = d.host.call("checkpoint_restore_bootstrap", {{"blobKey", key}});
    if (r.expected.is_null()) {
      EXPECT_EQ(reply["error"]["code"], "db/error") << reply;
      EXPECT_NE(reply["error"]["message"].get<std::string>().find("view"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, r.expected);
    }
    EXPECT_EQ(d.host.call("checkpoint_list"), ok(Json::array()));
    EXPECT_EQ(d.host.call("sync_backfill_status"), ok(nullptr));
    EXPECT_EQ(d.one("SELECT COUNT(*) FROM collections"), "0");
  }
  for (const char* key : {"snapshot:gone", "snapshot:never"})
    EXPECT_EQ(d.host.call("checkpoint_restore_bootstrap", {{"blobKey", key}}),
              mismatch(std::string("snapshot blob `") + key + "` has no local bytes"));

  // A trigger stored in the snapshot never fires: the file stays as downloaded.
  download(d, snapshot.key, snapshot.bytes,
           "CREATE TABLE fired (n); CREATE TRIGGER t AFTER DELETE ON books BEGIN INSERT INTO fired VALUES (1); END;");
  const auto file = d.data_dir() / "blobs" / blobs::percent_encode_blob_key(snapshot.key);
  const Bytes before = file_bytes(file);
  const Json boot = d.host.call("checkpoint_restore_bootstrap", {{"blobKey", snapshot.key}});
  ASSERT_TRUE(boot.contains("ok")) << boot;
  EXPECT_GT(boot["ok"]["id"].get<std::int64_t>(), 0);
  EXPECT_EQ(boot["ok"]["origin"], "bootstrap");
  EXPECT_EQ(boot["ok"]["published"], true);
  EXPECT_EQ(boot["ok"]["remoteSeq"], 10);
  EXPECT_EQ(boot["ok"]["eventCount"], 3);
  EXPECT_EQ(boot["ok"]["byteSize"], std::filesystem::file_size(file));
  EXPECT_EQ(d.host.call("checkpoint_list"), ok(Json::array({boot["ok"]})));
  EXPECT_EQ(d.rows("SELECT id FROM collections ORDER BY id"), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(file_bytes(file), before);
  EXPECT_EQ(d.host.call("sync_backfill_status"), ok({{"frontierSeq", 10}, {"cursor", 0}, {"complete", false}}));

  // The older relay events: past the frontier rolls the whole batch back; the cursor keeps the largest.
  const auto relay = [](std::int64_t seq, std::string id = {}) {
    if (id.empty()) id = "r" + std::to_string(seq);
    return Json{{"id", id}, {"type", "collection.created"}, {"hlc", Json::array({100 + seq, 0, "relay"})},
                {"payload", {{"collectionId", id}, {"name", "Old"}}}};
  };
  const auto backfill = [&](Json events, Json seqs) {
    return d.host.call("sync_backfill_events", {{"events", std::move(events)}, {"seqs", std::move(seqs)}});
  };
  const auto report = [](int appended, int cursor, bool complete) {
    return ok({{"appended", appended}, {"cursor", cursor}, {"complete", complete}, {"replayed", false}});
  };
  EXPECT_EQ(backfill({relay(3), relay(12)}, {3, 12}), precondition("backfill received seq 12 past the frontier 10"));
  EXPECT_EQ(d.one("SELECT COUNT(*) FROM domain_events"), "0");
  EXPECT_EQ(backfill({relay(7), relay(5)}, {7, 5}), report(2, 7, false));
  // A stamp that another event holds: skipped, not counted, no push state.
  Json thief = relay(7, "thief");
  EXPECT_EQ(backfill({thief, relay(8)}, {6, 8}), report(1, 8, false));
  EXPECT_EQ(d.one("SELECT COUNT(*) FROM domain_events WHERE id = 'thief'"), "0");
  EXPECT_EQ(d.one("SELECT COUNT(*) FROM event_sync_state WHERE event_id = 'thief'"), "0");
  EXPECT_EQ(d.host.call("sync_backfill_status"), ok({{"frontierSeq", 10}, {"cursor", 8}, {"complete", false}}));
  EXPECT_EQ(backfill({relay(10)}, {10}), report(1, 10, true));
  EXPECT_EQ(d.one("SELECT log_complete, backfill_frontier_seq FROM sync_profile"), "1|NULL");
  EXPECT_EQ(d.host.call("sync_backfill_status"), ok(nullptr));
  EXPECT_EQ(d.rows("SELECT event_id, push_state, remote_id FROM event_sync_state ORDER BY event_id"),
            (std::vector<std::string>{"r10|synced|10", "r5|synced|5", "r7|synced|7", "r8|synced|8"}));
  // Never projected: the restored tables already hold what they stand for.
  EXPECT_EQ(d.one("SELECT COUNT(*) FROM collections"), "3");
}

TEST(CheckpointHeadless, ABootstrapBehindAnOlderLocalEventDropsItsOwnCheckpoint) {
  const Published snapshot = publish_snapshot(10);
  Device d;
  d.commit(collections(1, 500, "mine"));  // unpushed, stamped before the checkpoint's 1002
  download(d, snapshot.key, snapshot.bytes);
  const Json boot = d.host.call("checkpoint_restore_bootstrap", {{"blobKey", snapshot.key}});
  ASSERT_TRUE(boot.contains("ok")) << boot;
  // The record without its row: nothing for the caller to publish or mark.
  EXPECT_EQ(boot["ok"]["id"], 0);
  EXPECT_EQ(boot["ok"]["blobKey"], snapshot.key);
  EXPECT_EQ(boot["ok"]["origin"], "bootstrap");
  EXPECT_EQ(d.host.call("checkpoint_list"), ok(Json::array()));
  EXPECT_EQ(d.one("SELECT projections_stale FROM sync_profile"), "1");
  EXPECT_EQ(d.host.call("sync_backfill_status"), ok({{"frontierSeq", 10}, {"cursor", 0}, {"complete", false}}));
  EXPECT_EQ(d.rows("SELECT id FROM collections ORDER BY id"), (std::vector<std::string>{"c0", "c1", "c2"}));
  // The dropped checkpoint's file goes once the drop's commit is on disk: at the latest as the program ends.
  EXPECT_EQ(d.host.end_input_and_wait(), 0);
  EXPECT_EQ(d.snapshot_files(), std::vector<std::string>{});

  // A confirmed event of its own: no bootstrap at all.
  Device confirmed;
  confirmed.commit(collections(1, 5000, "mine"));
  confirmed.confirm_all(1);
  download(confirmed, snapshot.key, snapshot.bytes);
  EXPECT_EQ(confirmed.host.call("checkpoint_restore_bootstrap", {{"blobKey", snapshot.key}}),
            precondition("the local log holds confirmed history; bootstrap replays the mailbox instead"));
}

}  // namespace
}  // namespace qm::commands
