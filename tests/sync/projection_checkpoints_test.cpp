// The snapshot writer and the checkpoint register on a real database and data folder: the file as
// written (tables, meta, manifest, storage classes, no journal), the blob and checkpoint rows, rewriting
// one key, maintenance thresholds, pruning, and the publication preconditions in their order.
#include "sync/projection_checkpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "blobs/blob_key.h"
#include "blobs/blob_put_records.h"
#include "blobs/file_sha256.h"
#include "support/failing_file_system.h"
#include "db/side_connection.h"
#include "events/projection_replay.h"
#include "events/projection_state.h"
#include "support/checkpoint_test_support.h"
#include "sync/sync_cursors.h"

namespace qm::sync::testing {
namespace {

// Opens the snapshot on a connection of its own, runs one query and gives each row as its columns
// joined with '|'. NULL is spelled out, so it differs from an empty text: a meta row with an empty
// value reads "remote_seq|", not "remote_seq|NULL". The connection closes on return, before the
// caller does anything else with the file.
std::vector<std::string> snapshot_rows(const std::filesystem::path& path, std::string_view sql) {
  sql::Connection snap = db::open_hardened_side_connection(path);
  auto st = db::prepare_statement(snap, sql);
  return db::query_rows(st, {}, [](const db::Row& r) {
    std::string out;
    for (int i = 0; i < r.column_count(); ++i) {
      if (i > 0) out += '|';
      out += r.type(i) == SQLITE_NULL ? "NULL" : std::string(r.statement().column_text(i));
    }
    return out;
  });
}

// Fails before the blob folder or a register row is made, so a refused call leaves nothing to tidy
// up.
TEST(CheckpointSnapshot, AnEmptyLogIsRefusedBeforeAnyFileIsMade) {
  CheckpointDatabase db;
  // Without this, a blob folder that was already there would make the check below say nothing
  // about the refused call.
  std::filesystem::remove_all(blobs::blob_dir(db.data_dir()));
  EXPECT_EQ(error_of([&] { write_checkpoint_snapshot(db.conn, db.data_dir(), "local", std::nullopt); }),
            CommandError("sync/checkpoint-precondition", "the log is empty; nothing to checkpoint"));
  EXPECT_FALSE(std::filesystem::exists(blobs::blob_dir(db.data_dir())));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM projection_checkpoints"), 0);
}

// Goes through one written snapshot from the outside in: the returned checkpoint, the blob row,
// the file header, the schema, the copied rows, the manifest and the meta.
TEST(CheckpointSnapshot, TheFileHoldsTheTablesTheManifestAndTheMeta) {
  CheckpointDatabase db;
  db.commit_collections(2);
  // Values of several storage classes in one column, and blobs of every sync flag and state.
  db.exec("INSERT INTO synced_preferences (key, value_json, updated_at) VALUES ('bytes', X'0102', 't'), ('text', 'v', 't')");
  // Three blobs, of which the manifest may list just one: a live cover, a font, and a cover that
  // is deleted again.
  blobs::store_blob_bytes(db.conn, db.data_dir(), "cover:b1", "image/png", std::vector<std::uint8_t>{1});
  blobs::store_blob_bytes(db.conn, db.data_dir(), "font:f1", "font/ttf", std::vector<std::uint8_t>{2});
  blobs::store_blob_bytes(db.conn, db.data_dir(), "cover:gone", "image/png", std::vector<std::uint8_t>{3});
  blobs::delete_blob_object(db.conn, db.data_dir(), "cover:gone");
  // A leftover of an interrupted write under the staging name is replaced.
  const std::string device = db.device_id();
  // The key is made of the schema version, the device id and the wall time and counter of the
  // newest event, here 1001 and 0. Two writes with the same newest event therefore share one key
  // and one file.
  const std::string key = "snapshot:v53:" + device + ":1001-0";
  // The file name is the key with its colons encoded: "snapshot:v53:" becomes "snapshot%3Av53%3A".
  const std::string name = blobs::percent_encode_blob_key(key);
  std::ofstream(blobs::blob_staging_path(db.data_dir(), name)) << "leftover";

  const ProjectionCheckpoint c = write_checkpoint_snapshot(db.conn, db.data_dir(), "local", std::nullopt);
  EXPECT_EQ(c.blob_key, key);
  EXPECT_EQ(name, "snapshot%3Av53%3A" + device + "%3A1001-0");
  EXPECT_EQ(c.schema_version, 53);
  EXPECT_EQ(c.hlc, (Hlc{1001, 0, "dev"}));
  EXPECT_EQ(c.remote_seq, std::nullopt);
  EXPECT_EQ(c.event_count, 2);
  EXPECT_EQ(c.origin, "local");
  EXPECT_FALSE(c.published);
  const std::filesystem::path file = blobs::blob_file_path(db.data_dir(), name);
  EXPECT_EQ(c.byte_size, static_cast<std::int64_t>(std::filesystem::file_size(file)));
  EXPECT_FALSE(std::filesystem::exists(blobs::blob_staging_path(db.data_dir(), name)));
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-journal"));
  // The last column is sync_required. It is 0, and the count below finds no blob_sync_state row
  // either, so a snapshot is registered as a blob without entering the sync state kept for blobs.
  EXPECT_EQ(db.rows("SELECT kind, mime_type, byte_size, sha256, storage_uri, sync_required FROM blob_objects WHERE key = '" +
                    key + "'"),
            std::vector<std::string>{"checkpoint|application/vnd.sqlite3|" + std::to_string(c.byte_size) + "|" +
                                     blobs::hash_file_sha256(file).sha256 + "|blobs/" + name + "|0"});
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM blob_sync_state WHERE blob_key LIKE 'snapshot:%'"), 0);

  // A self-contained rollback-mode file: format versions 1 and 1 in the header.
  const std::vector<std::uint8_t> bytes = file_bytes(file);
  // An SQLite header is 100 bytes long. The assertion also keeps the two reads below inside the
  // vector.
  ASSERT_GE(bytes.size(), 100u);
  // Bytes 18 and 19 are the write and read versions of the format. A 2 would mean write-ahead
  // logging, and the file could then not be counted on to stand alone without its side files.
  EXPECT_EQ(bytes[18], 1);
  EXPECT_EQ(bytes[19], 1);

  // Built from the list of projection tables, so a table added there is expected in the snapshot
  // without a change here. Sorted because the query orders by name.
  std::vector<std::string> tables;
  for (std::string_view t : events::kProjectionTables) tables.emplace_back(t);
  tables.insert(tables.end(), {"blob_manifest", "checkpoint_meta"});
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(snapshot_rows(file, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"), tables);
  EXPECT_EQ(snapshot_rows(file, "SELECT name FROM sqlite_schema WHERE type != 'table'"),
            std::vector<std::string>{"sqlite_autoindex_checkpoint_meta_1"});  // no index of the copies
  // The columns are declared without types, so SQLite applies no affinity and a value keeps the
  // storage class it had. The preferences below show it: X'0102' is still a blob and 'v' still
  // text in the same column.
  EXPECT_EQ(snapshot_rows(file, "SELECT sql FROM sqlite_schema WHERE name = 'collections'"),
            std::vector<std::string>{R"(CREATE TABLE "collections" ("id", "name", "created_at"))"});
  EXPECT_EQ(snapshot_rows(file, "SELECT id, name FROM collections ORDER BY id"),
            (std::vector<std::string>{"c0|Shelf", "c1|Shelf"}));
  EXPECT_EQ(snapshot_rows(file, "SELECT key, typeof(value_json) FROM synced_preferences ORDER BY key"),
            (std::vector<std::string>{"bytes|blob", "text|text"}));
  // The font and the deleted cover are left out; only the live cover is listed.
  EXPECT_EQ(snapshot_rows(file, "SELECT key, kind, mime_type, byte_size FROM blob_manifest"),
            std::vector<std::string>{"cover:b1|cover_image|image/png|1"});
  // A projection table without rows is still created in the snapshot, so a reader can query it and
  // get 0.
  EXPECT_EQ(snapshot_rows(file, "SELECT COUNT(*) FROM books"), std::vector<std::string>{"0"});
  // Ordering by rowid checks the order in which the rows were written. The remote_seq value is
  // empty because the snapshot was taken with no sequence number.
  const std::vector<std::string> meta = snapshot_rows(file, "SELECT key, value FROM checkpoint_meta ORDER BY rowid");
  ASSERT_EQ(meta.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(meta.begin(), meta.begin() + 8),
            (std::vector<std::string>{"format|1", "schema_version|53", "hlc_wall_ms|1001", "hlc_counter|0",
                                      "hlc_device|dev", "remote_seq|", "event_count|2", "device_id|" + device}));
  // The creation time depends on the clock, so it is compared with the returned checkpoint instead
  // of a fixed text.
  EXPECT_EQ(meta[8], "created_at|" + c.created_at);
  EXPECT_EQ(c.created_at.size(), 24u);
}

// The second write meets the key of the first. The register row is updated in place: origin,
// sequence number, file and hash change, while the id and the published flag stay.
TEST(CheckpointSnapshot, RewritingOneKeyKeepsTheRowIdAndItsPublishedFlag) {
  CheckpointDatabase db;
  db.commit_collections(1);
  const ProjectionCheckpoint first = write_checkpoint_snapshot(db.conn, db.data_dir(), "local", std::nullopt);
  mark_checkpoint_published(db.conn, first.id);
  // A row put straight into the projection adds no event. The newest stamp, and with it the key,
  // stays as it was, while the content grows from one collection to two.
  db.exec("INSERT INTO collections (id, name, created_at) VALUES ('extra', 'x', 't')");
  const ProjectionCheckpoint second = write_checkpoint_snapshot(db.conn, db.data_dir(), "publish", 7);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.blob_key, first.blob_key);
  EXPECT_TRUE(second.published);
  EXPECT_EQ(second.origin, "publish");
  EXPECT_EQ(second.remote_seq, 7);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM projection_checkpoints"), 1);
  EXPECT_EQ(snapshot_rows(db.blob_path(second), "SELECT COUNT(*) FROM collections"), std::vector<std::string>{"2"});
  // The blob row must follow the replaced file; the hash of the first write would no longer match.
  EXPECT_EQ(db.text("SELECT sha256 FROM blob_objects WHERE key = '" + second.blob_key + "'"),
            blobs::hash_file_sha256(db.blob_path(second)).sha256);
}

// Names in the blob folder, sorted.
std::vector<std::string> blob_folder_names(const std::filesystem::path& data_dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(blobs::blob_dir(data_dir)))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted to make two listings
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// First counts the file calls of an undisturbed rewrite, then repeats it once for each call on a
// fresh database with just that call failing. After each failure the file, the rows and the next
// attempt are checked.
TEST(CheckpointSnapshot, FailingEachFileCallInTurnLeavesTheOldSnapshotOrTheNew) {
  // One collection in the old snapshot of the key, two in the new one.
  const auto prepare = [](CheckpointDatabase& db) {
    db.commit_collections(1);
    const ProjectionCheckpoint old = write_checkpoint_snapshot(db.conn, db.data_dir(), "local", std::nullopt);
    db.exec("INSERT INTO collections (id, name, created_at) VALUES ('extra', 'x', 't')");
    return old;
  };
  // Taken from the counting run, which starts from the same prepared state as the failing runs, so
  // call n is the same step in both.
  int calls = 0;
  {
    CheckpointDatabase db;
    prepare(db);
    FailingFileSystem counting;
    (void)write_checkpoint_snapshot(db.conn, db.data_dir(), "publish", 7, counting);
    calls = counting.total_calls();
    // A lower bound only: a small count would mean that file work goes past the injected file
    // system, and the loop below would then leave those steps untested.
    EXPECT_GE(calls, 8) << "folders, the stale staging file, flush, hash, rename, folder flush";
  }
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    CheckpointDatabase db;
    const ProjectionCheckpoint old = prepare(db);
    const std::vector<std::string> names = blob_folder_names(db.data_dir());
    const std::string old_sha = db.text("SELECT sha256 FROM blob_objects WHERE key = '" + old.blob_key + "'");
    FailingFileSystem failing;
    failing.fail_nth(EIO, n);
    // Stays false when the write throws. A failed call need not make the write fail, so both
    // outcomes are allowed and the checks below depend on this flag.
    bool written = false;
    try {
      (void)write_checkpoint_snapshot(db.conn, db.data_dir(), "publish", 7, failing);
      written = true;
    } catch (const CommandError& e) {
      // The injected EIO must come through in the message with its system text; 5 is its error
      // number.
      EXPECT_TRUE(e.message.ends_with("Input/output error (os error 5)")) << e.message;
    }
    EXPECT_TRUE(failing.failed());
    // No staging file is left, and the key's file is one whole snapshot, the old or the new.
    EXPECT_EQ(blob_folder_names(db.data_dir()), names);
    // The last two calls, the folder's open and flush, come after the rename.
    const bool renamed = written || n > calls - 2;
    // With 8 calls, for example, a throw at call 6 or earlier must leave the old file with one
    // collection, and a throw at call 7 or 8 the new one with two.
    const std::vector<std::string> count = snapshot_rows(db.blob_path(old), "SELECT COUNT(*) FROM collections");
    EXPECT_EQ(count, std::vector<std::string>{renamed ? "2" : "1"});
    if (!written) {
      // The rows still describe the old snapshot; they match its file unless the failure came after the rename.
      EXPECT_EQ(db.text("SELECT sha256 FROM blob_objects WHERE key = '" + old.blob_key + "'"), old_sha);
      // The old checkpoint had no sequence number and the new one would carry 7, so NULL shows
      // that the register row was not touched.
      EXPECT_EQ(db.count("SELECT remote_seq IS NULL FROM projection_checkpoints"), 1);
      if (!renamed) { EXPECT_EQ(blobs::hash_file_sha256(db.blob_path(old)).sha256, old_sha); }
    }
    // The next attempt writes the new snapshot whole and registers it.
    failing.heal();
    // Goes through the same file system object, now healed. This also covers the case where the
    // file is already new but the rows are old: the rewrite brings file and rows together again.
    const ProjectionCheckpoint again = write_checkpoint_snapshot(db.conn, db.data_dir(), "publish", 7, failing);
    EXPECT_EQ(again.id, old.id);
    EXPECT_EQ(blob_folder_names(db.data_dir()), names);
    EXPECT_EQ(snapshot_rows(db.blob_path(again), "SELECT COUNT(*) FROM collections"), std::vector<std::string>{"2"});
    EXPECT_EQ(db.text("SELECT sha256 FROM blob_objects WHERE key = '" + again.blob_key + "'"),
              blobs::hash_file_sha256(db.blob_path(again)).sha256);
  }
}

TEST(CheckpointPruning, AFileThatCannotBeRemovedIsLeftForTheNextStartAndThePruneGoesOn) {
  CheckpointDatabase db;
  for (int i = 1; i <= 5; ++i) db.add_checkpoint("c" + std::to_string(i), Hlc{i * 10, 0, "d"});
  // Taken before the prune, while the checkpoint is still registered.
  const std::filesystem::path c1 = db.blob_file("snapshot:c1");
  FailingFileSystem failing;
  failing.fail(FileCall::Unlink, EACCES, 2);  // c1's file; c2's went first
  // The count is of checkpoints taken out of the register, so it is 2 although only one file was
  // removed.
  EXPECT_EQ(prune_checkpoints(db.conn, db.data_dir(), failing), 2u);
  std::vector<std::string> kept;
  // Cuts off "snapshot:", which is 9 characters long.
  for (const std::string& k : db.checkpoint_keys()) kept.push_back(k.substr(9));
  EXPECT_EQ(kept, (std::vector<std::string>{"c3", "c4", "c5"}));
  // The key is deleted; its file waits for the next start's sweep.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM blob_objects WHERE key = 'snapshot:c1' AND deleted_at IS NULL"), 0);
  EXPECT_TRUE(std::filesystem::exists(c1));
  // Exactly one file is swept: the file of c2 went in the prune, and those of c3 to c5 still
  // belong to registered keys.
  EXPECT_EQ(blobs::remove_unregistered_blob_files(db.conn, db.data_dir()), 1u);
  EXPECT_FALSE(std::filesystem::exists(c1));
}

// The copy binds no values, so a select with a parameter is an error rather than a column of
// NULLs. The count at the end shows that no empty target table is left behind.
TEST(CheckpointSnapshot, CopyingATableRefusesASelectWithParameters) {
  sql::Connection scratch = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_EQ(error_of([&] { copy_table_to_snapshot(scratch, "t", "SELECT ?1 AS id"); }),
            CommandError("db/error", "Wrong number of parameters passed to query. Got 0, needed 1"));
  sql::Statement tables = scratch.prepare("SELECT COUNT(*) FROM sqlite_schema");
  EXPECT_EQ(db::query_row(tables, {}, [](const db::Row& r) { return r.integer(0); }), 0);
}

TEST(CheckpointSnapshot, TheFileHasNoFreePageForVacuumToTake) {
  CheckpointDatabase db;
  db.commit_collections(3000);
  // Much longer than a page of the usual 4096 bytes, so the snapshot has overflow pages as well as
  // ordinary table pages.
  db.exec("INSERT INTO synced_preferences (key, value_json, updated_at) VALUES ('long', zeroblob(20000), 't')");
  const ProjectionCheckpoint c = write_checkpoint_snapshot(db.conn, db.data_dir(), "local", std::nullopt);
  const std::filesystem::path file = db.blob_path(c);
  EXPECT_EQ(snapshot_rows(file, "SELECT COUNT(*) FROM collections"), std::vector<std::string>{"3000"});
  EXPECT_EQ(snapshot_rows(file, "PRAGMA freelist_count"), std::vector<std::string>{"0"});
  // Pages times page size must give the registered byte size, so nothing is appended to the file
  // or cut from it.
  EXPECT_EQ(snapshot_rows(file, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"),
            std::vector<std::string>{std::to_string(c.byte_size)});
  // A compacted copy is no smaller.
  const std::filesystem::path vacuumed = db.dir.path() / "vacuumed.sqlite";
  {
    sql::Connection plain = sql::Connection::open(file.string(), SQLITE_OPEN_READONLY);
    plain.exec("VACUUM INTO '" + vacuumed.string() + "'");
  }
  EXPECT_EQ(std::filesystem::file_size(vacuumed), std::filesystem::file_size(file));
}

// The code is "internal", not the precondition code of an empty log: calling this inside a
// transaction is a mistake of the caller, not a state of the data.
TEST(CheckpointSnapshot, AWriteFromInsideATransactionIsRefused) {
  CheckpointDatabase db;
  db.commit_collections(1);
  db.exec("BEGIN");
  db.exec("INSERT INTO collections (id, name, created_at) VALUES ('uncommitted', 'x', 't')");
  EXPECT_EQ(error_of([&] { write_checkpoint_snapshot(db.conn, db.data_dir(), "local", std::nullopt); }),
            CommandError("internal", "write_checkpoint_snapshot: the live connection is inside a transaction"));
  db.exec("ROLLBACK");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM projection_checkpoints"), 0);
}

TEST(CheckpointSnapshot, ADataFolderWhoseNameLooksLikeAUriIsReadInFull) {
  testing_support::TempDir dir;
  // Read as an SQLite URI, '?' would start the parameters, '#' a fragment, and "%41" would become
  // "A". The path would then end at "odd ", and mode=rwc would create a file of that name, which
  // the last check rules out.
  const std::filesystem::path data_dir = dir.path() / "odd ?mode=rwc&x#y %41 name";
  db::OpenedDatabase opened = db::open_database(data_dir);
  const std::vector<EventRow> events = {collection_created("c0", Hlc{1000, 0, "dev"}, "c0")};
  events::commit_events_tx(opened.connection, events);
  const ProjectionCheckpoint c = write_checkpoint_snapshot(opened.connection, data_dir, "local", std::nullopt);
  const std::filesystem::path file = blobs::blob_file_path(data_dir, blobs::percent_encode_blob_key(c.blob_key));
  EXPECT_EQ(snapshot_rows(file, "SELECT id FROM collections"), std::vector<std::string>{"c0"});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "odd "));
}

// Counts the events since the last checkpoint of the current schema: 1999 are too few, the 2000th
// brings one, and the count then starts again from that checkpoint.
TEST(CheckpointMaintenance, TakesACheckpointEvery2000EventsOfThisSchema) {
  CheckpointDatabase db;
  db.commit_collections(1999);
  EXPECT_EQ(maintain_checkpoints(db.conn, db.data_dir()), std::nullopt);
  // The arguments are the number of events, the first wall time and the id prefix. A later time
  // and a new prefix keep the stamps and ids clear of the earlier ones.
  db.commit_collections(1, 5000, "d");
  // A leading plus is accepted when the cursor is read as a number, so "+41" gives 41.
  set_sync_cursor(db.conn, SyncCursor{"events", "+41", std::nullopt});
  const auto first = maintain_checkpoints(db.conn, db.data_dir());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->origin, "local");
  EXPECT_EQ(first->remote_seq, 41);
  EXPECT_EQ(first->event_count, 2000);

  db.commit_collections(1999, 10000, "e");
  EXPECT_EQ(maintain_checkpoints(db.conn, db.data_dir()), std::nullopt);
  // Set before the event that reaches the threshold, so that staleness alone holds the checkpoint
  // back.
  events::set_projections_stale(db.conn, true);
  db.commit_collections(1, 20000, "f");
  EXPECT_EQ(maintain_checkpoints(db.conn, db.data_dir()), std::nullopt);  // stale: never
  events::set_projections_stale(db.conn, false);
  // A checkpoint of an older schema does not count: with only that one, every event is counted.
  db.exec("UPDATE projection_checkpoints SET schema_version = 52");
  const auto second = maintain_checkpoints(db.conn, db.data_dir());
  ASSERT_TRUE(second);
  // 2000 events before the first checkpoint and 2000 after it. The newest stamp has moved on, so
  // this is a second row, not a rewrite of the first.
  EXPECT_EQ(second->event_count, 4000);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM projection_checkpoints"), 2);
}

// A row that an earlier build stored past what the log holds is replayed by nothing: a checkpoint is
// stamped with the newest event below it, and the events after that checkpoint are counted without it.
TEST(CheckpointMaintenance, ARowStoredPastTheLogsLastTimeNeitherStampsNorCountsACheckpoint) {
  for (const std::int64_t wall : events::testing::kWallsPastTheLog) {
    SCOPED_TRACE(wall);
    CheckpointDatabase db;
    const ProjectionCheckpoint first = db.checkpoint_over_a_row_past_the_log(wall);
    EXPECT_EQ(first.hlc, (Hlc{1001, 0, "dev"}));
    EXPECT_EQ(snapshot_rows(db.blob_path(first), "SELECT value FROM checkpoint_meta WHERE key = 'hlc_wall_ms'"),
              (std::vector<std::string>{"1001"}));

    db.commit_collections(1999, 5000, "d");
    // With the far row counted, these 1999 events would make 2000 and a checkpoint would be taken
    // here.
    EXPECT_EQ(maintain_checkpoints(db.conn, db.data_dir()), std::nullopt);
    db.commit_collections(1, 10000, "e");
    const auto second = maintain_checkpoints(db.conn, db.data_dir());
    ASSERT_TRUE(second);
    // The stamp is that of the newest event the log can hold, not the far wall time, although the
    // far row is still the later one.
    EXPECT_EQ(second->hlc, (Hlc{10000, 0, "dev"}));
  }
  // A log with nothing below that time has nothing to checkpoint.
  CheckpointDatabase only_far;
  only_far.store_directly("far", Hlc{INT64_MAX, 0, "peer"}, "c-far");
  EXPECT_EQ(error_of([&] { write_checkpoint_snapshot(only_far.conn, only_far.data_dir(), "local", std::nullopt); }),
            CommandError("sync/checkpoint-precondition", "the log is empty; nothing to checkpoint"));
}

TEST(CheckpointPruning, KeepsTheThreeNewestAndTheBootstrapOnesOfAnOpenBackfill) {
  const struct {
    const char* rule;
    bool log_complete;
    const char* oldest_origin;
    std::vector<std::string> kept;
  } cases[] = {
      {"complete log: the two oldest go", true, "bootstrap", {"c3", "c4", "c5"}},
      {"open backfill: bootstrap ones stay", false, "bootstrap", {"c1", "c2", "c3", "c4", "c5"}},
      {"open backfill: local ones go", false, "local", {"c3", "c4", "c5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    CheckpointDatabase db;
    for (int i = 1; i <= 5; ++i) db.add_checkpoint("c" + std::to_string(i), Hlc{i * 10, 0, "d"});
    // Only the two oldest get the origin of the case. The three newest are kept in every case, so
    // their origin plays no part.
    db.exec(std::string("UPDATE projection_checkpoints SET origin = '") + c.oldest_origin +
            "' WHERE blob_key IN ('snapshot:c1', 'snapshot:c2')");
    // Without a profile row the log counts as complete, so only the open backfill needs one.
    if (!c.log_complete) db.exec("INSERT INTO sync_profile (id, log_complete, updated_at) VALUES (1, 0, 't')");
    const auto c1_file = db.blob_file("snapshot:c1");
    EXPECT_EQ(prune_checkpoints(db.conn, db.data_dir()), 5 - c.kept.size());
    std::vector<std::string> kept;
    for (const std::string& k : db.checkpoint_keys()) kept.push_back(k.substr(9));
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(blobs::database_log_on_disk(db.conn));  // the pruned files go once the commit is on disk
    // The file of c1 goes with its checkpoint; it stays only in the case that keeps all five.
    EXPECT_EQ(std::filesystem::exists(c1_file), c.kept.size() == 5);
    // A pruned blob keeps its row, marked with a deletion time.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM blob_objects WHERE deleted_at IS NOT NULL"),
              static_cast<std::int64_t>(5 - c.kept.size()));
  }
}

// Several cases break later conditions too, and the message must name the earliest. The first one
// breaks four at once: an open backfill, stale projections, pending events and no cursor.
TEST(CheckpointPublication, ThePreconditionsFailInTheirOrder) {
  const struct {
    const char* rule;
    const char* setup;
    const char* message;  // nullptr: a checkpoint is written
  } cases[] = {
      {"backfilling", "UPDATE sync_profile SET log_complete = 0, projections_stale = 1;"
                      "UPDATE event_sync_state SET push_state = 'pending'; DELETE FROM sync_cursors",
       "the log is still backfilling"},
      {"stale", "UPDATE sync_profile SET projections_stale = 1; UPDATE event_sync_state SET push_state = 'failed'",
       "projections are stale"},
      {"unconfirmed", "UPDATE event_sync_state SET push_state = 'unverified'; DELETE FROM sync_cursors",
       "some events are not confirmed in the mailbox"},
      {"no cursor", "DELETE FROM sync_cursors", "no pull cursor yet"},
      {"cursor not a number", "UPDATE sync_cursors SET remote_cursor = '12 '", "no pull cursor yet"},
      {"pushed after the pull", "UPDATE event_sync_state SET remote_id = '13'",
       "events were pushed after the last pull; pull again first"},
      {"all hold", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    CheckpointDatabase db;
    db.commit_collections(2);
    // The state in which publishing is allowed: events confirmed under number 12 and a pull cursor
    // at 12. Equal is enough; a case that moves the events to 13 is refused.
    db.exec("INSERT INTO sync_profile (id, updated_at) VALUES (1, 't');"
            "UPDATE event_sync_state SET push_state = 'synced', remote_id = '12'");
    set_sync_cursor(db.conn, SyncCursor{"events", "12", std::nullopt});
    // Runs last, so each case changes one or more parts of the allowed state above.
    db.exec(c.setup);
    if (c.message) {
      EXPECT_EQ(error_of([&] { prepare_checkpoint_publish(db.conn, db.data_dir()); }),
                CommandError("sync/checkpoint-precondition", c.message));
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM projection_checkpoints"), 0);
    } else {
      const ProjectionCheckpoint p = prepare_checkpoint_publish(db.conn, db.data_dir());
      EXPECT_EQ(p.origin, "publish");
      // The sequence number of the checkpoint is the pull cursor.
      EXPECT_EQ(p.remote_seq, 12);
    }
  }
}

// With no events none can be unconfirmed, and a cursor of "0" counts as a pull. All preconditions
// hold, so the refusal is the snapshot writer's own.
TEST(CheckpointPublication, AnEmptyLogIsRefusedAfterThePreconditions) {
  CheckpointDatabase db;
  set_sync_cursor(db.conn, SyncCursor{"events", "0", std::nullopt});
  EXPECT_EQ(error_of([&] { prepare_checkpoint_publish(db.conn, db.data_dir()); }),
            CommandError("sync/checkpoint-precondition", "the log is empty; nothing to checkpoint"));
}

TEST(CheckpointRegister, ListsNewestFirstAndMarksPublished) {
  CheckpointDatabase db;
  const auto a = db.add_checkpoint("a", Hlc{10, 0, "d"});
  const auto b = db.add_checkpoint("b", Hlc{10, 0, "d2"});
  const auto c = db.add_checkpoint("c", Hlc{10, 0, "d2"}, std::nullopt, 52);
  std::vector<std::int64_t> ids;
  for (const auto& cp : list_checkpoints(db.conn)) ids.push_back(cp.id);
  // All three share wall time and counter. The device decides first, "d2" after "d", and of the
  // two with equal stamps the one added later is listed first.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{c, b, a}));
  // c heads the list but has schema 52, so b is the latest for the current schema.
  EXPECT_EQ(latest_checkpoint_for_schema(db.conn)->id, b);
  mark_checkpoint_published(db.conn, a);
  // Marking twice changes nothing, and an id that does not exist is passed over without an error.
  mark_checkpoint_published(db.conn, a);
  mark_checkpoint_published(db.conn, 999);
  EXPECT_EQ(db.rows("SELECT published FROM projection_checkpoints ORDER BY id"),
            (std::vector<std::string>{"1", "0", "0"}));
}

}  // namespace
}  // namespace qm::sync::testing
