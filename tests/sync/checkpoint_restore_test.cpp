// Reading snapshots back on a real database: a restore inside the caller's transaction, the checks of a
// snapshot that does not fit (meta, format, table shape, missing bytes), stored code that must not run,
// the bootstrap of a device from a downloaded snapshot with its cursors, flags and replay, and the drop
// of checkpoints after an earlier event.
#include "sync/checkpoint_restore.h"

#include <gtest/gtest.h>

#include "blobs/blob_put_records.h"
#include "core/transaction.h"
#include "events/projection_rebuild.h"
#include "events/projection_replay.h"
#include "events/remote_events.h"
#include "events/projection_state.h"
#include "events/log_completeness.h"
#include "reading/annotation_store.h"
#include "support/annotation_index_test_support.h"
#include "support/checkpoint_test_support.h"
#include "sync/event_backfill.h"
#include "sync/sync_cursors.h"

namespace qm::sync::testing {
namespace {

TEST(CheckpointRestore, ReplacesTheProjectionTablesAndRegistersTheManifest) {
  SnapshotPair p;
  p.source.commit_collections(3);
  blobs::store_blob_bytes(p.source.conn, p.source.data_dir(), "cover:new", "image/png", std::vector<std::uint8_t>{1});
  blobs::store_blob_bytes(p.source.conn, p.source.data_dir(), "cover:known", "image/png", std::vector<std::uint8_t>{2});
  // A font that the registry lists as synced: the restore derives kind and flag from the key again.
  p.source.exec("INSERT INTO blob_objects (key, kind, sync_required, created_at) VALUES ('font:f', 'unknown', 1, 't')");
  const ProjectionCheckpoint c = p.download("snapshot:dl", 4);

  p.target.exec("INSERT INTO collections (id, name, created_at) VALUES ('mine', 'x', 't')");
  blobs::store_blob_bytes(p.target.conn, p.target.data_dir(), "cover:known", "image/jpeg", std::vector<std::uint8_t>{9});
  blobs::delete_blob_object(p.target.conn, p.target.data_dir(), "cover:known");
  sql::in_deferred_transaction(p.target.conn, [&] { restore_from_checkpoint(p.target.conn, p.target.data_dir(), c); });

  EXPECT_EQ(p.target.rows("SELECT id FROM collections ORDER BY id"), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(p.target.rows("SELECT key, kind, mime_type, storage_uri, sync_required, deleted_at IS NULL FROM blob_objects "
                          "WHERE key IN ('cover:new', 'cover:known', 'font:f') ORDER BY key"),
            (std::vector<std::string>{"cover:known|cover_image|image/jpeg|NULL|1|0",
                                      "cover:new|cover_image|image/png|NULL|1|1", "font:f|font_face|NULL|NULL|0|1"}));
  EXPECT_EQ(p.target.count("SELECT COUNT(*) FROM blob_sync_state WHERE blob_key IN ('cover:new', 'font:f')"), 0);
}

// The snapshot's annotations come back with the index the triggers would give them row by row, in place
// of the library's own.
TEST(CheckpointRestore, TheAnnotationIndexHoldsWhatTheTriggersWouldLeave) {
  const auto highlight = [](std::string id, std::int64_t at, std::string text) {
    EventRow e = make_event("event-" + std::to_string(at), Hlc{at, 0, "dev"}, "highlight.created");
    e.payload = {{"highlightId", std::move(id)}, {"bookId", "b1"}, {"text", std::move(text)}};
    return e;
  };
  SnapshotPair p;
  events::commit_events_tx(p.source.conn, std::vector{highlight("h1", 1000, "The river light"),
                                                      highlight("h2", 1001, "世界和平の日 garden")});
  const ProjectionCheckpoint c = p.download("snapshot:dl", 4);
  events::commit_events_tx(p.target.conn, std::vector{highlight("h3", 2000, "winter letter"),
                                                      highlight("h1", 2001, "the river, read again")});
  sql::in_deferred_transaction(p.target.conn, [&] { restore_from_checkpoint(p.target.conn, p.target.data_dir(), c); });

  const testing_support::TempDir scratch;
  const auto picture = testing_support::annotation_index_picture(p.target.conn);
  EXPECT_EQ(picture, testing_support::index_as_triggers_leave_it(p.target.conn, scratch.path()));
  EXPECT_EQ(picture.annotations.size(), 2u);
  EXPECT_EQ(reading::search_annotations(p.target.conn, "世界", std::nullopt, std::nullopt).size(), 1u);
  EXPECT_EQ(reading::search_annotations(p.target.conn, "winter", std::nullopt, std::nullopt).size(), 0u);
}

TEST(CheckpointRestore, ASnapshotThatDoesNotFitChangesNothing) {
  const struct {
    const char* rule;
    const char* edit;
    std::optional<std::int64_t> remote_seq;
    const char* restore_message;
    const char* bootstrap_message;
  } cases[] = {
      {"schema 52", "UPDATE checkpoint_meta SET value = '52' WHERE key = 'schema_version'", 1,
       "checkpoint format 1/schema 52 does not match this build (1/53)",
       "snapshot format 1/schema 52 does not match this build (1/53)"},
      {"format 2", "UPDATE checkpoint_meta SET value = '2' WHERE key = 'format'", 1,
       "checkpoint format 2/schema 53 does not match this build (1/53)",
       "snapshot format 2/schema 53 does not match this build (1/53)"},
      {"remote_seq read first",
       "UPDATE checkpoint_meta SET value = '12a' WHERE key = 'remote_seq'; DELETE FROM checkpoint_meta WHERE key = 'format'",
       1, "checkpoint meta `remote_seq` is not an integer", "checkpoint meta `remote_seq` is not an integer"},
      {"format before schema", "DELETE FROM checkpoint_meta WHERE key IN ('format', 'schema_version')", 1,
       "checkpoint meta lacks `format`", "checkpoint meta lacks `format`"},
      {"lone sign", "UPDATE checkpoint_meta SET value = '-' WHERE key = 'event_count'", 1,
       "checkpoint meta `event_count` is not an integer", "checkpoint meta `event_count` is not an integer"},
      {"no device", "DELETE FROM checkpoint_meta WHERE key = 'device_id'", 1, "checkpoint meta lacks `device_id`",
       "checkpoint meta lacks `device_id`"},
      {"extra column", "ALTER TABLE books ADD COLUMN extra", 1,
       "checkpoint table `books` has a different shape than this build",
       "checkpoint table `books` has a different shape than this build"},
      {"missing column", "ALTER TABLE chapter_digests DROP COLUMN book_id", 1,
       "checkpoint table `chapter_digests` has a different shape than this build",
       "checkpoint table `chapter_digests` has a different shape than this build"},
      {"missing table", "DROP TABLE memories", 1, "checkpoint table `memories` has a different shape than this build",
       "checkpoint table `memories` has a different shape than this build"},
      {"no frontier", "", std::nullopt, nullptr, "snapshot carries no mailbox frontier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    SnapshotPair p;
    p.source.commit_collections(2);
    const ProjectionCheckpoint cp = p.download("snapshot:dl", c.remote_seq, c.edit);
    p.target.exec("INSERT INTO collections (id, name, created_at) VALUES ('mine', 'x', 't')");
    const CommandError restore = error_of([&] {
      sql::in_deferred_transaction(p.target.conn, [&] { restore_from_checkpoint(p.target.conn, p.target.data_dir(), cp); });
    });
    if (c.restore_message) {
      EXPECT_EQ(restore, CommandError("sync/checkpoint-mismatch", c.restore_message));
    } else {
      EXPECT_EQ(restore.code, "none");  // a restore does not need the frontier
      p.target.exec("DELETE FROM collections; INSERT INTO collections (id, name, created_at) VALUES ('mine', 'x', 't')");
    }
    EXPECT_EQ(error_of([&] { restore_checkpoint_bootstrap(p.target.conn, p.target.data_dir(), "snapshot:dl"); }),
              CommandError("sync/checkpoint-mismatch", c.bootstrap_message));
    EXPECT_EQ(p.target.rows("SELECT id FROM collections"), std::vector<std::string>{"mine"});
    EXPECT_EQ(p.target.count("SELECT COUNT(*) FROM projection_checkpoints"), 0);
    EXPECT_EQ(p.target.count("SELECT COUNT(*) FROM sync_cursors"), 0);
    EXPECT_TRUE(events::log_complete(p.target.conn));
  }
}

TEST(CheckpointRestore, ABlobWithoutLocalBytesIsRefused) {
  CheckpointDatabase db;
  ProjectionCheckpoint cp;
  cp.blob_key = "snapshot:missing";
  EXPECT_EQ(error_of([&] { restore_from_checkpoint(db.conn, db.data_dir(), cp); }),
            CommandError("sync/checkpoint-mismatch", "checkpoint blob `snapshot:missing` has no local bytes"));
  blobs::store_blob_bytes(db.conn, db.data_dir(), "snapshot:gone", std::nullopt, std::vector<std::uint8_t>{1});
  std::filesystem::remove(db.blob_file("snapshot:gone"));
  EXPECT_EQ(error_of([&] { restore_checkpoint_bootstrap(db.conn, db.data_dir(), "snapshot:gone"); }),
            CommandError("sync/checkpoint-mismatch", "snapshot blob `snapshot:gone` has no local bytes"));
}

TEST(CheckpointRestore, StoredTriggersAndViewsNeverRun) {
  // A view in place of a projection table is refused by the side connection; a trigger is never fired
  // and the file is left exactly as it was.
  {
    SnapshotPair p;
    p.source.commit_collections(1);
    const ProjectionCheckpoint cp =
        p.download("snapshot:dl", 1, "DROP TABLE collections; CREATE VIEW collections AS SELECT 'v' AS id, 'n' AS name, "
                                     "'t' AS created_at");
    p.target.exec("INSERT INTO collections (id, name, created_at) VALUES ('mine', 'x', 't')");
    const CommandError e = error_of([&] {
      sql::in_deferred_transaction(p.target.conn, [&] { restore_from_checkpoint(p.target.conn, p.target.data_dir(), cp); });
    });
    EXPECT_EQ(e.code, "db/error");
    EXPECT_NE(e.message.find("view"), std::string::npos) << e.message;
    EXPECT_EQ(p.target.rows("SELECT id FROM collections"), std::vector<std::string>{"mine"});
  }
  {
    SnapshotPair p;
    p.source.commit_collections(1);
    const ProjectionCheckpoint cp = p.download(
        "snapshot:dl", 1,
        "CREATE TABLE fired (n); CREATE TRIGGER t AFTER DELETE ON books BEGIN INSERT INTO fired VALUES (1); END;");
    const auto before = file_bytes(p.target.blob_file("snapshot:dl"));
    sql::in_deferred_transaction(p.target.conn, [&] { restore_from_checkpoint(p.target.conn, p.target.data_dir(), cp); });
    EXPECT_EQ(p.target.rows("SELECT id FROM collections"), std::vector<std::string>{"c0"});
    EXPECT_EQ(file_bytes(p.target.blob_file("snapshot:dl")), before);
  }
}

TEST(CheckpointBootstrap, RestoresRecordsAndOpensTheBackfill) {
  SnapshotPair p;
  p.source.commit_collections(3);  // stamped 1000..1002 on "dev"
  p.download("snapshot:dl", 10);
  // The target's own unpushed events: one after the checkpoint is replayed on top.
  p.target.commit_collections(1, 5000, "later");
  p.target.exec("UPDATE event_sync_state SET push_state = 'failed'");
  p.target.exec("INSERT INTO capability_change_state (id, epoch) VALUES (1, 'old') "
                "ON CONFLICT(id) DO UPDATE SET epoch = 'old'");

  const ProjectionCheckpoint r = restore_checkpoint_bootstrap(p.target.conn, p.target.data_dir(), "snapshot:dl");
  EXPECT_GT(r.id, 0);
  EXPECT_EQ(r.origin, "bootstrap");
  EXPECT_TRUE(r.published);
  EXPECT_EQ(r.remote_seq, 10);
  EXPECT_EQ(r.hlc, (Hlc{1002, 0, "dev"}));
  EXPECT_EQ(r.event_count, 3);
  EXPECT_EQ(r.byte_size, static_cast<std::int64_t>(std::filesystem::file_size(p.target.blob_file("snapshot:dl"))));
  EXPECT_EQ(p.target.rows("SELECT id FROM collections ORDER BY id"),
            (std::vector<std::string>{"c0", "c1", "c2", "later0"}));
  EXPECT_EQ(get_sync_cursor(p.target.conn, "events"), (SyncCursor{"events", "10", Hlc{1002, 0, "dev"}}));
  EXPECT_EQ(get_sync_cursor(p.target.conn, "events-backfill"), (SyncCursor{"events-backfill", "0", std::nullopt}));
  EXPECT_EQ(backfill_status(p.target.conn), (BackfillStatus{10, 0, false}));
  EXPECT_FALSE(events::projections_stale(p.target.conn));
  EXPECT_NE(p.target.text("SELECT epoch FROM capability_change_state"), "old");

  // The same key again only takes the origin and the flag back.
  p.target.exec("UPDATE projection_checkpoints SET origin = 'local', published = 0, event_count = 99");
  const ProjectionCheckpoint again = restore_checkpoint_bootstrap(p.target.conn, p.target.data_dir(), "snapshot:dl");
  EXPECT_EQ(again.id, r.id);
  EXPECT_EQ(again.origin, "bootstrap");
  EXPECT_TRUE(again.published);
  EXPECT_EQ(again.event_count, 99);
}

TEST(CheckpointBootstrap, AReadingSumBelowZeroComesBackAsNothingRead) {
  SnapshotPair p;
  p.source.commit_collections(1);
  // Sums that a session measured across a clock set back had lowered before such amounts counted as 0.
  p.download("snapshot:dl", 10,
             "INSERT INTO reading_time_totals VALUES ('b1', -2700000, 1000, 2000), ('b2', 5, 1, 2);"
             "INSERT INTO reading_time_daily VALUES ('b1', '2024-03-01', -2700000), ('b2', '2024-03-01', 5);"
             "INSERT INTO reading_time_hourly VALUES ('b1', 9, -1), ('b2', 9, 5);");
  restore_checkpoint_bootstrap(p.target.conn, p.target.data_dir(), "snapshot:dl");
  EXPECT_EQ(p.target.rows("SELECT * FROM reading_time_totals ORDER BY book_id"),
            (std::vector<std::string>{"b1|0|1000|2000", "b2|5|1|2"}));
  EXPECT_EQ(p.target.rows("SELECT book_id, ms FROM reading_time_daily ORDER BY book_id"),
            (std::vector<std::string>{"b1|0", "b2|5"}));
  EXPECT_EQ(p.target.rows("SELECT book_id, ms FROM reading_time_hourly ORDER BY book_id"),
            (std::vector<std::string>{"b1|0", "b2|5"}));
}

TEST(CheckpointBootstrap, ConfirmedHistoryIsRefused) {
  for (const char* state : {"synced", "unverified", "none"}) {
    SCOPED_TRACE(state);
    SnapshotPair p;
    p.source.commit_collections(1);
    p.download("snapshot:dl", 1);
    p.target.commit_collections(1, 5000);
    if (std::string(state) == "none") p.target.exec("DELETE FROM event_sync_state");
    else p.target.exec(std::string("UPDATE event_sync_state SET push_state = '") + state + "'");
    EXPECT_EQ(error_of([&] { restore_checkpoint_bootstrap(p.target.conn, p.target.data_dir(), "snapshot:dl"); }),
              CommandError("sync/checkpoint-precondition",
                           "the local log holds confirmed history; bootstrap replays the mailbox instead"));
  }
}

TEST(CheckpointBootstrap, AnOlderLocalEventDropsTheCheckpointAndMarksTheProjectionsStale) {
  const struct {
    const char* rule;
    Hlc local;
    bool kept;
  } cases[] = {
      {"before the checkpoint: its row and file go", Hlc{500, 0, "dev"}, false},
      {"at the checkpoint's stamp: it stays", Hlc{1002, 0, "dev"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    SnapshotPair p;
    p.source.commit_collections(3);
    p.download("snapshot:dl", 10);
    p.target.add_checkpoint("later", Hlc{9000, 0, "x"});
    events::commit_events_tx(p.target.conn, std::vector<EventRow>{collection_created("mine", c.local, "mine")});
    const auto file = p.target.blob_file("snapshot:dl");

    const ProjectionCheckpoint r = restore_checkpoint_bootstrap(p.target.conn, p.target.data_dir(), "snapshot:dl");
    EXPECT_EQ(r.id != 0, c.kept);
    EXPECT_EQ(r.origin, "bootstrap");
    EXPECT_EQ(p.target.checkpoint_keys(),
              c.kept ? std::vector<std::string>{"snapshot:dl"} : std::vector<std::string>{});
    EXPECT_TRUE(blobs::database_log_on_disk(p.target.conn));  // a dropped file goes once its commit is on disk
    EXPECT_EQ(std::filesystem::exists(file), c.kept);
    // Dropped inside the event's transaction, the later checkpoint's file waits for the start's sweep: a
    // removal before that commit is on disk could outlive a power cut that brings the row back.
    blobs::remove_unregistered_blob_files(p.target.conn, p.target.data_dir());
    EXPECT_FALSE(std::filesystem::exists(p.target.data_dir() / "blobs" / "snapshot%3Alater"));
    EXPECT_TRUE(events::projections_stale(p.target.conn));
    EXPECT_EQ(backfill_status(p.target.conn), (BackfillStatus{10, 0, false}));
    // The restored rows stay until a catch-up; the older local event is not applied on top.
    EXPECT_EQ(p.target.rows("SELECT id FROM collections ORDER BY id"), (std::vector<std::string>{"c0", "c1", "c2"}));
  }
}

// A (the pair's source) publishes a checkpoint stamped 5000 over a book and a shelf, its relay frontier 2,
// and L (the target) bootstraps from it; answers A's history, which L's backfill would bring.
std::vector<EventRow> bootstrap_from_a_checkpoint_at_5000(SnapshotPair& p) {
  std::vector<EventRow> history = {
      make_event("import", Hlc{1000, 0, "a"}, "book.imported",
                 R"({"bookId":"b1","title":"Original","format":"epub","fileName":"b1.epub"})"),
      collection_created("shelf", Hlc{5000, 0, "a"}, "shelf")};
  events::commit_events_tx(p.source.conn, history);
  p.download("snapshot:dl", 2);
  restore_checkpoint_bootstrap(p.target.conn, p.target.data_dir(), "snapshot:dl");
  return history;
}

TEST(CheckpointBootstrap, ALocalEditStampedBelowTheCheckpointKeepsItsEffectThroughTheCatchUp) {
  for (const bool backfill_open : {false, true}) {
    SCOPED_TRACE(backfill_open ? "backfill open" : "backfill closed");
    SnapshotPair p;
    CheckpointDatabase& a = p.source;
    CheckpointDatabase& l = p.target;
    const std::vector<EventRow> history = bootstrap_from_a_checkpoint_at_5000(p);
    if (!backfill_open) backfill_events(l.conn, l.data_dir(), history, std::vector<std::int64_t>{1, 2});
    auto title = [](CheckpointDatabase& d) { return d.one("SELECT title FROM books WHERE id = 'b1'"); };

    // L's page, its clock behind A's, edits the title at 3000: it shows at once.
    const std::vector<EventRow> edit = {make_event("edit", Hlc{3000, 0, l.device_id()}, "book.metadataEdited",
                                                   R"({"bookId":"b1","title":"Mine"})")};
    events::commit_events_tx(l.conn, edit);
    EXPECT_EQ(title(l), "Mine");
    EXPECT_EQ(l.checkpoint_keys(), std::vector<std::string>{});
    // Without the history the dropped checkpoint held, only the closing backfill can replay the log.
    EXPECT_EQ(events::projections_stale(l.conn), backfill_open);

    // A remote event at 7000, then one at 6000, which starts a catch-up.
    const std::vector<EventRow> later = {collection_created("r7", Hlc{7000, 0, "r"}, "r7")};
    const std::vector<EventRow> earlier = {collection_created("r6", Hlc{6000, 0, "r"}, "r6")};
    events::apply_remote_events(l.conn, l.data_dir(), later, std::vector<std::int64_t>{3});
    const events::RemoteApplyReport caught_up =
        events::apply_remote_events(l.conn, l.data_dir(), earlier, std::vector<std::int64_t>{4});
    EXPECT_EQ(caught_up.replayed, !backfill_open);
    EXPECT_EQ(caught_up.deferred, backfill_open);
    EXPECT_EQ(title(l), "Mine");

    if (backfill_open) {
      // The older relay events arrive; closing the backfill catches the projections up from the whole log.
      EXPECT_TRUE(backfill_events(l.conn, l.data_dir(), history, std::vector<std::int64_t>{1, 2}).replayed);
      EXPECT_EQ(title(l), "Mine");
    }
    EXPECT_TRUE(events::verify_projections_against_log(l.conn).consistent);
    events::rebuild_projections_tx(l.conn);
    EXPECT_EQ(title(l), "Mine");

    // A pulls L's edit and the two remote events: the same rows on both.
    events::apply_remote_events(a.conn, a.data_dir(), std::vector<EventRow>{edit[0], later[0], earlier[0]},
                                std::vector<std::int64_t>{5, 3, 4});
    EXPECT_EQ(title(a), "Mine");
    for (const auto& table : events::kVerifiedProjectionTables)
      EXPECT_EQ(events::digest_projection_table(a.conn, table), events::digest_projection_table(l.conn, table))
          << table.table;
  }
}

// While the backfill is open, a local event that drops only the checkpoints above it leaves the one
// below to catch up from: the projections stay current and the next catch-up does not wait.
TEST(CheckpointBootstrap, ALocalEditAboveTheBootstrapCheckpointLeavesItToCatchUpFromDuringTheBackfill) {
  SnapshotPair p;
  CheckpointDatabase& l = p.target;
  const std::vector<EventRow> history = bootstrap_from_a_checkpoint_at_5000(p);
  auto title = [](CheckpointDatabase& d) { return d.one("SELECT title FROM books WHERE id = 'b1'"); };

  // A remote event at 6000, then a local checkpoint holding it.
  events::apply_remote_events(l.conn, l.data_dir(), std::vector{collection_created("r6", Hlc{6000, 0, "r"}, "r6")},
                              std::vector<std::int64_t>{3});
  write_checkpoint_snapshot(l.conn, l.data_dir(), "local", 3);
  ASSERT_EQ(l.checkpoint_keys().size(), 2u);

  // L's page edits the title at 5500: only the checkpoint at 6000 goes.
  const std::vector<EventRow> edit = {make_event("edit", Hlc{5500, 0, l.device_id()}, "book.metadataEdited",
                                                 R"({"bookId":"b1","title":"Mine"})")};
  events::commit_events_tx(l.conn, edit);
  EXPECT_EQ(l.checkpoint_keys(), std::vector<std::string>{"snapshot:dl"});
  EXPECT_EQ(title(l), "Mine");
  EXPECT_FALSE(events::projections_stale(l.conn));

  // A remote event at 5800 starts a catch-up from the bootstrap checkpoint, backfill still open.
  const events::RemoteApplyReport caught_up = events::apply_remote_events(
      l.conn, l.data_dir(), std::vector{collection_created("r58", Hlc{5800, 0, "r"}, "r58")},
      std::vector<std::int64_t>{4});
  EXPECT_TRUE(caught_up.replayed);
  EXPECT_FALSE(caught_up.deferred);
  EXPECT_FALSE(events::projections_stale(l.conn));
  EXPECT_EQ(title(l), "Mine");
  EXPECT_EQ(l.rows("SELECT id FROM collections ORDER BY id"),
            (std::vector<std::string>{"r58", "r6", "shelf"}));

  // Nothing is left for the closing backfill to replay.
  EXPECT_FALSE(backfill_events(l.conn, l.data_dir(), history, std::vector<std::int64_t>{1, 2}).replayed);
  EXPECT_EQ(title(l), "Mine");
  EXPECT_TRUE(events::verify_projections_against_log(l.conn).consistent);
}

TEST(CheckpointDrop, ALocalEventDropsTheCheckpointsStampedAfterItAsSoonAsItIsStored) {
  // Whatever road the event takes into the log: committed and applied, or only appended.
  for (const bool applied : {true, false}) {
    SCOPED_TRACE(applied ? "commit_events" : "append_events");
    CheckpointDatabase db;
    db.add_checkpoint("at", Hlc{50, 0, "d"});
    db.add_checkpoint("after", Hlc{60, 0, "d"}, 99);
    const auto after_file = db.blob_file("snapshot:after");
    const std::vector<EventRow> local = {collection_created("mine", Hlc{50, 0, "d"}, "mine")};
    if (applied) events::commit_events_tx(db.conn, local);
    else events::append_events_tx(db.conn, local);
    // The one event of the checkpoint's own stamp is the one it holds: it stays.
    EXPECT_EQ(db.checkpoint_keys(), std::vector<std::string>{"snapshot:at"});
    // The file goes at the next start (the drop is in the event's transaction, not yet on disk).
    blobs::remove_unregistered_blob_files(db.conn, db.data_dir());
    EXPECT_FALSE(std::filesystem::exists(after_file));
    EXPECT_EQ(db.one("SELECT deleted_at IS NOT NULL FROM blob_objects WHERE key = 'snapshot:after'"), "1");
  }
}

TEST(CheckpointDrop, KeepsLaterCheckpointsTheRelayAlreadyConfirmed) {
  const struct {
    const char* rule;
    std::optional<std::int64_t> seq;
    std::vector<std::string> kept;
  } cases[] = {
      {"with a sequence number", 10, {"snapshot:at", "snapshot:s10", "snapshot:s12"}},
      {"without one", std::nullopt, {"snapshot:at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    CheckpointDatabase db;
    db.add_checkpoint("at", Hlc{50, 0, "d"});
    db.add_checkpoint("s9", Hlc{60, 0, "d"}, 9);
    db.add_checkpoint("s10", Hlc{60, 1, "d"}, 10);
    db.add_checkpoint("s12", Hlc{60, 2, "d"}, 12);
    db.add_checkpoint("null", Hlc{60, 3, "d"});
    const auto s9_file = db.blob_file("snapshot:s9");
    blobs::BlobFileRemovals removals;
    const std::uint64_t dropped = sql::in_deferred_transaction(
        db.conn, [&] { return drop_checkpoints_after(db.conn, db.data_dir(), Hlc{50, 0, "d"}, c.seq, removals); });
    EXPECT_EQ(dropped, static_cast<std::uint64_t>(5 - c.kept.size()));
    EXPECT_EQ(db.checkpoint_keys(), c.kept);
    EXPECT_TRUE(std::filesystem::exists(s9_file));  // until the caller has committed
    removals.remove_files();
    EXPECT_TRUE(blobs::database_log_on_disk(db.conn));
    EXPECT_FALSE(std::filesystem::exists(s9_file));
  }
}

// Clears the collections and catches the projections up through the stored checkpoints.
std::optional<events::ProjectionRebuildReport> catch_up_after_clearing(CheckpointDatabase& db) {
  db.exec("DELETE FROM collections");
  StoredCheckpointServices services;
  blobs::BlobFileRemovals removals;
  return sql::in_deferred_transaction(
      db.conn, [&] { return events::catch_up_projections(db.conn, db.data_dir(), removals, services); });
}

TEST(CheckpointServices, TheCatchUpRestoresFromTheStoredCheckpoint) {
  CheckpointDatabase db;
  db.commit_collections(2);
  write_checkpoint_snapshot(db.conn, db.data_dir(), "local", std::nullopt);
  db.commit_collections(1, 3000, "after");
  const auto report = catch_up_after_clearing(db);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->events_replayed, 1u);
  EXPECT_TRUE(report->checkpoint);
  EXPECT_EQ(db.rows("SELECT id FROM collections ORDER BY id"), (std::vector<std::string>{"after0", "c0", "c1"}));
}

// With a row that an earlier build stored past what the log holds, a checkpoint and the replay after it
// give what a full replay of the log gives, events stamped after the checkpoint included.
TEST(CheckpointServices, TheCatchUpOverARowStoredPastTheLogsLastTimeGivesWhatAFullReplayGives) {
  for (const std::int64_t wall : events::testing::kWallsPastTheLog) {
    SCOPED_TRACE(wall);
    CheckpointDatabase db;
    db.checkpoint_over_a_row_past_the_log(wall);
    db.commit_collections(1, 3000, "after");
    const std::vector<std::string> expected = {"after0", "c0", "c1"};

    const auto report = catch_up_after_clearing(db);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->checkpoint);
    EXPECT_EQ(report->events_replayed, 1u);
    EXPECT_EQ(db.rows("SELECT id FROM collections ORDER BY id"), expected);

    const auto full = sql::in_deferred_transaction(db.conn, [&] { return events::replay_full_log(db.conn); });
    EXPECT_EQ(full.events_replayed, 3u);
    EXPECT_EQ(db.rows("SELECT id FROM collections ORDER BY id"), expected);
  }
}

}  // namespace
}  // namespace qm::sync::testing
