// The replay page loop, the full replay, the replay after a stamp and the catch-up over a real database,
// with the checkpoint services played by a double over the real checkpoint table.
#include "events/projection_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "blobs/blob_put_records.h"
#include "core/log.h"
#include "core/transaction.h"
#include "json/encode.h"
#include "events/projection_state.h"
#include "support/replay_test_support.h"

namespace qm::events {
namespace {

using testing::CheckpointDouble;
using testing::collection_created;
using testing::make_event;
using testing::ReplayDatabase;

// Renames of a collection that does not exist: the projector applies them without changing a row (and,
// unlike an unknown type, without a warning each).
std::vector<EventRow> rename_events(std::size_t n) {
  // Wall times rise by one from 1000, so event number i has stamp 1000 + i and log order equals
  // index order. The page tests compute their start stamps from this.
  std::vector<EventRow> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(make_event("e" + std::to_string(i), Hlc{static_cast<std::int64_t>(1000 + i), 0, "dev"},
                             "collection.renamed", R"({"collectionId":"none","name":"x"})"));
  return out;
}

// A full replay runs inside its caller's transaction, as every caller's does.
ProjectionRebuildReport replay_in_transaction(ReplayDatabase& db) {
  return sql::in_deferred_transaction(db.conn, [&] { return replay_full_log(db.conn); });
}

// Records how many events each read returned. The callback reports every event as not applied and
// changes no table, so the same log can be paged again.
std::vector<std::size_t> pages_of(ReplayDatabase& db, std::optional<Hlc> start = std::nullopt) {
  std::vector<std::size_t> pages;
  replay_log_pages(db.conn, start, [](const EventRow&) { return false; }, [&](std::size_t n) { pages.push_back(n); });
  return pages;
}

TEST(ProjectionReplay, EmptyLogClearsEveryTableAndCountsZero) {
  ReplayDatabase db;
  // A row with no event behind it. A replay that did not empty the tables first would leave it and
  // report one collection.
  db.conn.exec("INSERT INTO collections (id, name, created_at) VALUES ('stray', 'x', 't')");
  const ProjectionRebuildReport report = replay_in_transaction(db);
  EXPECT_EQ(report.events_replayed, 0u);
  EXPECT_EQ(report.events_applied, 0u);
  EXPECT_EQ(report.checkpoint, std::nullopt);
  ASSERT_EQ(report.rows.size(), 19u);
  // Every projection table has an entry in the report even when it holds no rows, so `at` does not
  // throw.
  for (std::string_view table : kProjectionTables) EXPECT_EQ(report.rows.at(std::string(table)), 0) << table;
  EXPECT_EQ(json::encode_json_text(report).substr(0, 60), R"({"eventsReplayed":0,"eventsApplied":0,"rows":{"ai_conversati)");
}

TEST(ProjectionReplay, PagesOfTwoThousand) {
  ReplayDatabase db;
  db.store(rename_events(4001));
  // 4001 events are two full pages and one of a single event; the short page ends the loop without
  // another read.
  EXPECT_EQ(pages_of(db), (std::vector<std::size_t>{2000, 2000, 1}));
  const ProjectionRebuildReport report = replay_in_transaction(db);
  EXPECT_EQ(report.events_replayed, 4001u);
  // Applied counts the events the projector accepted, not the rows changed: the renamed collection
  // does not exist, yet all 4001 count.
  EXPECT_EQ(report.events_applied, 4001u);

  ReplayDatabase exact;
  exact.store(rename_events(2000));
  // A full last page takes one more, empty read.
  EXPECT_EQ(pages_of(exact), (std::vector<std::size_t>{2000, 0}));
  // The start stamp is excluded. 2499 belongs to event 1499, so the 1500 events from 0 to 1499 are
  // skipped and 500 remain, a short page that needs no empty read after it.
  EXPECT_EQ(pages_of(exact, Hlc{1000 + 1499, 0, "dev"}), (std::vector<std::size_t>{500}));
}

TEST(ProjectionReplay, StampOrderBreaksTiesByDeviceBytes) {
  ReplayDatabase db;
  // Stored out of order on purpose. The counter decides before the device, so `zzz` with counter 0
  // comes first, and then the device bytes put `B` before `a` and `b`.
  db.store({make_event("b", Hlc{5, 1, "dev-b"}), make_event("B", Hlc{5, 1, "dev-B"}), make_event("a", Hlc{5, 1, "dev-a"}),
            make_event("first", Hlc{5, 0, "zzz"})});
  std::vector<std::string> seen;
  replay_log_pages(db.conn, std::nullopt, [&](const EventRow& e) {
    seen.push_back(e.id);
    // The return value tells the loop that the event counts as applied.
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "B", "a", "b"}));
}

TEST(ProjectionReplay, FullReplayRebuildsFromTheLogAndAfterAStampAddsOnTop) {
  ReplayDatabase db;
  db.store({collection_created("e1", Hlc{10, 0, "d"}, "c1"), collection_created("e2", Hlc{20, 0, "d"}, "c2")});
  const ProjectionRebuildReport report = replay_in_transaction(db);
  EXPECT_EQ(report.events_replayed, 2u);
  EXPECT_EQ(report.events_applied, 2u);
  EXPECT_EQ(report.rows.at("collections"), 2);

  db.conn.exec("DELETE FROM collections WHERE id = 'c2'");
  // Only the event at 20 is later than the stamp. The tables are not emptied, so `c1` stays and
  // the missing `c2` is put back, whereas a full replay would start from nothing.
  EXPECT_EQ(replay_events_after(db.conn, Hlc{10, 0, "d"}), 1u);
  EXPECT_EQ(db.rows("SELECT id FROM collections ORDER BY id"), (std::vector<std::string>{"c1", "c2"}));
}

TEST(ProjectionCatchUp, WithoutCheckpointReplaysWhenTheLogIsComplete) {
  ReplayDatabase db;
  db.store({collection_created("e1", Hlc{10, 0, "d"}, "c1")});
  blobs::BlobFileRemovals removals;
  NoCheckpointServices none;

  // No sync profile row: the log counts as complete.
  auto report = sql::in_deferred_transaction(
      db.conn, [&] { return catch_up_projections(db.conn, db.data_dir(), removals, none); });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->events_replayed, 1u);
  EXPECT_EQ(report->checkpoint, std::nullopt);

  // Emptying the table first makes a wrong replay visible: with an incomplete log and no
  // checkpoint, the catch-up must return nothing and `c1` must not reappear.
  db.conn.exec("DELETE FROM collections; INSERT INTO sync_profile (id, log_complete, updated_at) VALUES (1, 0, 't')");
  EXPECT_EQ(catch_up_projections(db.conn, db.data_dir(), removals, none), std::nullopt);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 0);  // nothing touched
}

TEST(ProjectionCatchUp, UnusableNewestCheckpointIsDroppedAndTheNextOneUsed) {
  ReplayDatabase db;
  db.store({collection_created("e1", Hlc{10, 0, "d"}, "c1"), collection_created("e2", Hlc{20, 0, "d"}, "c2"),
            collection_created("e3", Hlc{30, 0, "d"}, "c3")});
  const std::int64_t older = db.add_checkpoint("older", Hlc{20, 0, "d"});
  db.add_checkpoint("newest", Hlc{30, 0, "d"});
  // Has the latest stamp of the three but another schema version. It must be passed over, neither
  // restored nor dropped.
  db.add_checkpoint("other-schema", Hlc{40, 0, "d"}, std::nullopt, 52);
  const auto newest_file = db.blob_file("snapshot:newest");

  CheckpointDouble checkpoints;
  checkpoints.unusable = {"snapshot:newest"};
  // The older snapshot holds c1 and c2, as the tables stood at its stamp.
  checkpoints.snapshots["snapshot:older"] =
      "DELETE FROM collections; INSERT INTO collections (id, name, created_at) VALUES "
      "('c1', 'Shelf', 't'), ('c2', 'Shelf', 't')";

  std::vector<std::string> warnings;
  // The sink holds a reference to the local `warnings`, so it has to be removed before the test
  // ends.
  const int sink = log::add_sink([&](const log::Record& r) {
    if (r.level == log::Level::Warn) warnings.push_back(r.target + " " + r.message);
  });
  blobs::BlobFileRemovals removals;
  auto report = catch_up_projections(db.conn, db.data_dir(), removals, checkpoints);
  log::remove_sink(sink);

  ASSERT_TRUE(report);
  // The checkpoint at 30 is tried first and fails, then the one at 20 is restored. Two collections
  // from the snapshot and one replayed event make the three rows.
  EXPECT_EQ(report->checkpoint, older);
  EXPECT_EQ(report->events_replayed, 1u);  // only e3, strictly after the checkpoint's stamp
  EXPECT_EQ(report->rows.at("collections"), 3);
  EXPECT_EQ(checkpoints.restored, (std::vector<std::string>{"snapshot:older"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "quire_mark_desktop_lib::storage::events checkpoint snapshot:newest unusable "
                          "([sync/checkpoint-mismatch] checkpoint blob `snapshot:newest` has no local bytes); "
                          "dropping it and falling back"}));
  // The unusable checkpoint's row is gone, while the one of the other schema version was left
  // alone.
  EXPECT_EQ(db.checkpoint_keys(), (std::vector<std::string>{"snapshot:older", "snapshot:other-schema"}));
  // The blob's own row is kept as a deleted one: its storage location is cleared and its deletion
  // time set.
  EXPECT_EQ(db.rows("SELECT storage_uri IS NULL, deleted_at IS NOT NULL FROM blob_objects WHERE key = 'snapshot:newest'"),
            (std::vector<std::string>{"1|1"}));
  // The file waits for the caller's commit.
  EXPECT_TRUE(std::filesystem::exists(newest_file));
  // Deleting the file is a separate step, because a rollback could bring the rows back but not the
  // file.
  removals.remove_files();
  EXPECT_TRUE(blobs::database_log_on_disk(db.conn));
  EXPECT_FALSE(std::filesystem::exists(newest_file));
}

TEST(ProjectionCatchUp, AfterTheLastUnusableCheckpointTheWholeLogIsReplayed) {
  ReplayDatabase db;
  db.store({collection_created("e1", Hlc{10, 0, "d"}, "c1")});
  db.add_checkpoint("only", Hlc{10, 0, "d"});
  CheckpointDouble checkpoints;
  checkpoints.unusable = {"snapshot:only"};
  blobs::BlobFileRemovals removals;
  auto report = sql::in_deferred_transaction(
      db.conn, [&] { return catch_up_projections(db.conn, db.data_dir(), removals, checkpoints); });
  ASSERT_TRUE(report);
  // With the only checkpoint dropped, the catch-up falls through to a replay from the start, which
  // is allowed because no profile row marks the log as incomplete.
  EXPECT_EQ(report->checkpoint, std::nullopt);
  EXPECT_EQ(report->events_replayed, 1u);
  EXPECT_TRUE(db.checkpoint_keys().empty());
  // The dropped checkpoint's file is only listed for removal; this test never asks for it to be
  // deleted.
  EXPECT_EQ(removals.files().size(), 1u);
}

}  // namespace
}  // namespace qm::events
