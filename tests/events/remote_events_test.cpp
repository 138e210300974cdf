// Remote batches entering the log over a real database: staging, applying (event by event or by one
// catch-up), finalising, the sequence numbers and the checkpoints each new event drops.
#include "events/remote_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "blobs/blob_put_records.h"
#include "events/event_log.h"
#include "events/hlc.h"
#include "events/projection_state.h"
#include "json/encode.h"
#include "reading/reading_backup_closure.h"
#include "support/log_capture.h"
#include "support/replay_test_support.h"

namespace qm::events {
namespace {

using testing::CheckpointDouble;
using testing::collection_created;
using testing::DropCall;
using testing::error_of;
using testing::make_event;
using testing::ReplayDatabase;

// The first argument is the id of the event; the collection it removes is named by the last one.
EventRow collection_removed(std::string id, Hlc hlc, std::string_view collection_id) {
  EventRow e = make_event(std::move(id), std::move(hlc), "collection.removed");
  e.payload = {{"collectionId", collection_id}};
  return e;
}

// A missing sync_profile row counts as not stale, so this gives 0 on a new database.
std::int64_t stale(ReplayDatabase& db) { return projections_stale(db.conn) ? 1 : 0; }

TEST(RemoteEvents, EmptyBatchChangesNothing) {
  ReplayDatabase db;
  CheckpointDouble cp;
  EXPECT_EQ(stage_remote_events(db.conn, db.data_dir(), {}, std::nullopt, cp), 0u);
  EXPECT_EQ(apply_remote_events(db.conn, db.data_dir(), {}, std::nullopt, cp), RemoteApplyReport{});
  // An empty batch does not even create the profile row that holds the stale flag.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_profile"), 0);
}

TEST(RemoteEvents, SeqsOfAnotherLengthAreRefusedBeforeAnyWork) {
  ReplayDatabase db;
  const std::vector<EventRow> batch = {make_event("e1", Hlc{1, 0, "r"})};
  // A list with no entries is not the same as std::nullopt. The first means that numbers were
  // given, and zero numbers for one event is a mismatch; the second means that none are known,
  // which is allowed for any batch.
  const RemoteSeqs empty = std::vector<std::int64_t>{};
  EXPECT_EQ(error_of([&] { stage_remote_events(db.conn, db.data_dir(), batch, empty); }),
            CommandError("internal", "stage_remote_events: events and seqs differ in length"));
  EXPECT_EQ(error_of([&] { apply_remote_events(db.conn, db.data_dir(), batch, std::vector<std::int64_t>{1, 2}); }),
            CommandError("internal", "apply_remote_events: events and seqs differ in length"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 0);
  // The refusal must not leave a transaction open, or the next writer on this connection would
  // fail to begin its own.
  EXPECT_FALSE(db.conn.in_transaction());
}

TEST(RemoteEvents, OutOfOrderBatchIntoAnEmptyLogIsAppliedInStampOrder) {
  ReplayDatabase db;
  CheckpointDouble cp;
  // Applied in batch order the removal would come first and the collection would survive.
  const std::vector<EventRow> batch = {collection_removed("e2", Hlc{30, 0, "r"}, "c1"),
                                       collection_created("e1", Hlc{20, 0, "r"}, "c1"),
                                       collection_created("e3", Hlc{40, 0, "r"}, "c2")};
  const RemoteApplyReport report = apply_remote_events(db.conn, db.data_dir(), batch, std::nullopt, cp);
  // The fields are appended, applied, replayed and deferred. By stamp the batch runs 20, 30, 40:
  // c1 is created, c1 is removed, c2 is created, so only c2 is left.
  EXPECT_EQ(report, (RemoteApplyReport{3, 3, false, false}));
  EXPECT_EQ(db.rows("SELECT id FROM collections"), (std::vector<std::string>{"c2"}));
  EXPECT_EQ(stale(db), 0);
  // Remote events never enter the push outbox.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state"), 0);
  // Fixes the names and the order of the keys in the encoded report.
  EXPECT_EQ(json::encode_json_text(report), R"({"appended":3,"applied":3,"replayed":false,"deferred":false})");
}

TEST(RemoteEvents, AnEventOlderThanTheNewestStoredOneCatchesUp) {
  ReplayDatabase db;
  CheckpointDouble cp;
  apply_remote_events(db.conn, db.data_dir(), std::vector<EventRow>{collection_created("e5", Hlc{50, 0, "r"}, "c5")},
                      std::nullopt, cp);
  // This row has no event behind it and serves as a probe: applying events one by one would leave
  // it alone, while a full replay rebuilds the table without it.
  db.conn.exec("INSERT INTO collections (id, name, created_at) VALUES ('stray', 'x', 't')");

  const std::vector<EventRow> batch = {collection_created("e6", Hlc{60, 0, "r"}, "c6"),
                                       collection_created("e1", Hlc{10, 0, "r"}, "c1"),
                                       collection_created("e5", Hlc{50, 0, "r"}, "c5")};  // already stored
  const RemoteApplyReport report = apply_remote_events(db.conn, db.data_dir(), batch, std::nullopt, cp);
  // One event at 10, older than the stored 50, sends the whole batch to the catch-up, e6 at 60
  // included. Two events are appended because e5 was already stored, and applied stays 0 because
  // the replay did the projecting.
  EXPECT_EQ(report, (RemoteApplyReport{2, 0, true, false}));
  // The catch-up is a full replay: the row written behind the log's back is gone.
  EXPECT_EQ(db.rows("SELECT id FROM collections ORDER BY id"), (std::vector<std::string>{"c1", "c5", "c6"}));
  EXPECT_EQ(stale(db), 0);
}

TEST(RemoteEvents, CatchUpWhileBackfillingDefersAndKeepsTheEvents) {
  ReplayDatabase db;
  CheckpointDouble cp;
  apply_remote_events(db.conn, db.data_dir(), std::vector<EventRow>{collection_created("e5", Hlc{50, 0, "r"}, "c5")},
                      std::nullopt, cp);
  // With log_complete at 0 older events may still arrive, so a replay now would run over an
  // incomplete log.
  db.conn.exec("INSERT INTO sync_profile (id, log_complete, updated_at) VALUES (1, 0, 't')");
  // Both stamps have wall 50 and counter 0, so the device decides: a sorts before r, which makes
  // e1 older than the stored e5 and calls for a catch-up.
  const RemoteApplyReport report = apply_remote_events(
      db.conn, db.data_dir(), std::vector<EventRow>{collection_created("e1", Hlc{50, 0, "a"}, "c1")}, std::nullopt, cp);
  EXPECT_EQ(report, (RemoteApplyReport{1, 0, false, true}));
  // The flag stays set as the note that a replay is still owed. The event is in the log, but c1 is
  // not in the collections yet.
  EXPECT_EQ(stale(db), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 2);
  EXPECT_EQ(db.rows("SELECT id FROM collections"), (std::vector<std::string>{"c5"}));
}

TEST(RemoteEvents, SequenceNumbersMarkEventsSyncedAlsoWhenAlreadyStored) {
  ReplayDatabase db;
  CheckpointDouble cp;
  // The same event twice in one batch: the second copy finds the id already stored and does not
  // add to the count.
  const std::vector<EventRow> batch = {make_event("e1", Hlc{1, 0, "r"}), make_event("e1", Hlc{1, 0, "r"})};
  EXPECT_EQ(stage_remote_events(db.conn, db.data_dir(), batch, std::nullopt, cp), 1u);  // counted once
  EXPECT_EQ(stale(db), 1);
  // Cleared by hand so that the check further down can tell whether the next staging sets it
  // again.
  set_projections_stale(db.conn, false);

  // The return value counts new events only, so it is 0, yet the sequence number is still recorded
  // and marks the stored event as synced.
  EXPECT_EQ(stage_remote_events(db.conn, db.data_dir(), std::vector<EventRow>{batch[0]}, std::vector<std::int64_t>{7}, cp),
            0u);
  EXPECT_EQ(db.rows("SELECT event_id, push_state, remote_id FROM event_sync_state"),
            (std::vector<std::string>{"e1|synced|7"}));
  EXPECT_EQ(stale(db), 0);  // nothing new: the flag is left alone
  EXPECT_EQ(apply_remote_events(db.conn, db.data_dir(), std::vector<EventRow>{batch[0]}, std::vector<std::int64_t>{8}, cp),
            RemoteApplyReport{});
  // The later number 8 replaces 7, and the event keeps a single row.
  EXPECT_EQ(db.rows("SELECT remote_id FROM event_sync_state"), (std::vector<std::string>{"8"}));
}

// A peer whose clock is outside what the log can hold (from the year 10000 on, the sentinels 2^53 - 1 and
// 2^63 - 1 among it, or before the year 0000) neither stops the pull nor sets the clock this device's
// stamps follow.
TEST(RemoteEvents, AnEventStampedOutsideTheLogsTimesIsLeftOutAndThePullGoesOn) {
  // Both limits are tested at the first refused millisecond: 253402300800000 is exactly
  // 10000-01-01T00:00:00.000Z, and -62167219200001 is one millisecond before the start of the year
  // 0000.
  const std::string past = "at or past 10000-01-01T00:00:00.000Z, beyond what the event log can hold";
  const std::string before = "before 0000-01-01T00:00:00.000Z, earlier than the event log can hold";
  struct Case {
    std::int64_t wall;
    std::optional<std::string> created_at;
    std::string where;
  };
  // Several cases carry a createdAt that the log could hold. They are refused all the same, since
  // the stamp alone decides.
  const Case cases[] = {{253402300800000, std::nullopt, past},
                        {253402300800000, "9999-12-31T23:59:59.999Z", past},
                        {9007199254740991, std::nullopt, past},
                        {9007199254740991, "2100-01-01T00:00:00.000Z", past},
                        {INT64_MAX, std::nullopt, past},
                        {INT64_MAX, "2100-01-01T00:00:00.000Z", past},
                        {-62167219200001, std::nullopt, before},
                        {-62167219200001, "2100-01-01T00:00:00.000Z", before},
                        {-300000000000000, std::nullopt, before},
                        {INT64_MIN, std::nullopt, before}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wall) + (c.created_at ? " with createdAt" : ""));
    ReplayDatabase db;
    CheckpointDouble cp;
    qm::testing_support::LogCapture logs;
    const std::string device = db.device_id();
    // An event of this device at 100 gives the log a newest stamp before the batch arrives.
    db.store({make_event("mine", Hlc{100, 0, device})});

    EventRow far = collection_created("far", Hlc{c.wall, 3, "peer"}, "c-far");
    far.created_at = c.created_at;
    // The refused event comes first and holds number 7. Leaving it out must drop its number with
    // it; otherwise the good event would be recorded under 7 and not 8.
    const std::vector<EventRow> batch = {far, collection_created("good", Hlc{200, 0, "peer"}, "c-good")};
    EXPECT_EQ(apply_remote_events(db.conn, db.data_dir(), batch, std::vector<std::int64_t>{7, 8}, cp),
              (RemoteApplyReport{1, 1, false, false}));
    EXPECT_EQ(db.rows("SELECT id FROM domain_events ORDER BY id"), (std::vector<std::string>{"good", "mine"}));
    EXPECT_EQ(db.rows("SELECT id FROM collections"), (std::vector<std::string>{"c-good"}));
    EXPECT_EQ(db.rows("SELECT event_id, push_state, remote_id FROM event_sync_state WHERE event_id != 'mine'"),
              (std::vector<std::string>{"good|synced|8"}));
    // Read before the staging call below, so the list holds just the one message of the apply.
    EXPECT_EQ(logs.messages(kEventsTarget),
              (std::vector<std::string>{"remote event far of device peer left out: its stamp (wall " +
                                        std::to_string(c.wall) +
                                        " ms, counter 3) lies " + c.where}));
    // Staging leaves the event out by the same rule and does not count it.
    EXPECT_EQ(stage_remote_events(db.conn, db.data_dir(), std::vector<EventRow>{far}, std::vector<std::int64_t>{9}, cp),
              0u);

    // This device's clock follows the good event, so its next stamps are stored: a commit, and the
    // closing of a reading session before a backup.
    EXPECT_EQ(query_newest_local_hlc(db.conn), (Hlc{200, 0, "peer"}));
    // Counter 1 at wall 200 is the smallest step past the good event, and the closure below takes
    // counter 2.
    const EventRow next = collection_created("next", Hlc{200, 1, device}, "c-next");
    EXPECT_EQ(commit_events_tx(db.conn, std::vector<EventRow>{next}), (CommitReport{1, 1}));
    // The pending row and the closing event name the same book, day and hour.
    db.conn.exec("INSERT INTO reading_sessions_pending VALUES ('b1','2024-03-01',9,500,4000,4500,NULL,NULL)");
    EventRow closure = make_event("close", Hlc{200, 2, device}, "book.sessionRecorded",
                                  R"({"bookId":"b1","localDay":"2024-03-01","localHour":9})");
    closure.aggregate_type = "book";
    closure.aggregate_id = "b1";
    closure.origin = "system";
    EXPECT_EQ(reading::close_pending_reading_sessions_for_backup(db.conn, {closure}).size(), 1u);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events WHERE id='close'"), 1);
  }
}

// A row that an earlier build stored past what the log holds is replayed by nothing, so it never makes a
// later batch look older than the log: the batch is applied on top, neither caught up nor deferred.
TEST(RemoteEvents, ARowStoredPastTheLogsLastTimeNeverMakesALaterBatchCatchUpOrWait) {
  for (const std::int64_t wall : testing::kWallsPastTheLog) {
    // The two runs cover the two wrong outcomes: with a complete log a needless replay, and while
    // backfilling a needless wait.
    for (const bool backfilling : {false, true}) {
      SCOPED_TRACE(std::to_string(wall) + (backfilling ? " while backfilling" : ""));
      ReplayDatabase db;
      CheckpointDouble cp;
      // Written straight into the log, because applying it as a remote event would leave it out.
      db.store_directly("far", Hlc{wall, 0, "peer"}, "c-far");
      if (backfilling) db.conn.exec("INSERT INTO sync_profile (id, log_complete, updated_at) VALUES (1, 0, 't')");
      // No event stands behind this row, so a replay would remove it. Its survival shows that none
      // ran.
      db.conn.exec("INSERT INTO collections (id, name, created_at) VALUES ('live', 'x', 't')");
      // The second batch meets both the far row and the ordinary event at 200, and must be
      // compared with the latter. The wall time doubles as the sequence number.
      for (const std::int64_t at : {200, 300}) {
        const std::string id = "c" + std::to_string(at);
        EXPECT_EQ(apply_remote_events(db.conn, db.data_dir(),
                                      std::vector<EventRow>{collection_created(id, Hlc{at, 0, "peer"}, id)},
                                      std::vector<std::int64_t>{at}, cp),
                  (RemoteApplyReport{1, 1, false, false}));
      }
      // Applied on top: the row no replay wrote is still there, and the far one was never projected.
      EXPECT_EQ(db.rows("SELECT id FROM collections ORDER BY id"), (std::vector<std::string>{"c200", "c300", "live"}));
      EXPECT_EQ(stale(db), 0);
    }
  }
}

TEST(RemoteEvents, EachNewEventDropsTheCheckpointsItMakesWrongAfterTheCommit) {
  ReplayDatabase db;
  CheckpointDouble cp;
  // The last argument is the highest sequence number the checkpoint covers. The events come in at
  // 50 with number 10 and at 60 with number 11. Confirmed covers up to 12 and so holds both
  // already; behind stops at 9 and unnumbered can prove nothing, so both go. Earlier, at 10, lies
  // before both events and is not affected.
  db.add_checkpoint("confirmed", Hlc{100, 0, "d"}, 12);
  db.add_checkpoint("behind", Hlc{100, 1, "d"}, 9);
  db.add_checkpoint("unnumbered", Hlc{100, 2, "d"});
  db.add_checkpoint("earlier", Hlc{10, 0, "d"});
  // The path is fetched now, while the checkpoint still exists, because its key is gone after the
  // staging.
  const auto behind_file = db.blob_file("snapshot:behind");

  const std::vector<EventRow> batch = {make_event("e1", Hlc{50, 0, "r"}), make_event("e2", Hlc{60, 0, "r"})};
  EXPECT_EQ(stage_remote_events(db.conn, db.data_dir(), batch, std::vector<std::int64_t>{10, 11}, cp), 2u);
  // The drop is asked for once per new event, with the event's own stamp and number, in batch
  // order.
  EXPECT_EQ(cp.drops, (std::vector<DropCall>{{Hlc{50, 0, "r"}, 10}, {Hlc{60, 0, "r"}, 11}}));
  EXPECT_EQ(db.checkpoint_keys(), (std::vector<std::string>{"snapshot:confirmed", "snapshot:earlier"}));
  EXPECT_TRUE(blobs::database_log_on_disk(db.conn));
  EXPECT_FALSE(std::filesystem::exists(behind_file));

  // Without a sequence number even a confirmed checkpoint goes.
  apply_remote_events(db.conn, db.data_dir(), std::vector<EventRow>{make_event("e3", Hlc{70, 0, "r"})}, std::nullopt, cp);
  // The event e3 at 70 lies before confirmed at 100 and has no number to compare with 12, so
  // nothing shows that the checkpoint contains it. Earlier, at 10, stays as before.
  EXPECT_EQ(db.checkpoint_keys(), (std::vector<std::string>{"snapshot:earlier"}));
}

TEST(RemoteEvents, AFailedBatchKeepsTheFilesOfTheCheckpointsItWouldHaveDropped) {
  ReplayDatabase db;
  CheckpointDouble cp;
  // At 100 and without a number, this checkpoint would be dropped by either event if the batch
  // succeeded.
  db.add_checkpoint("later", Hlc{100, 0, "d"});
  const auto file = db.blob_file("snapshot:later");
  // The second event fails in the projector (no collectionId), so the whole batch rolls back.
  EventRow broken = make_event("e2", Hlc{60, 0, "r"}, "collection.created");
  const std::vector<EventRow> batch = {make_event("e1", Hlc{50, 0, "r"}), broken};
  EXPECT_EQ(error_of([&] { apply_remote_events(db.conn, db.data_dir(), batch, std::nullopt, cp); }).code, "internal");
  // The first event was valid but is rolled back with the second: a batch is stored whole or not
  // at all.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 0);
  EXPECT_EQ(db.checkpoint_keys(), (std::vector<std::string>{"snapshot:later"}));
  // A rollback brings back rows but not a deleted file, so files may be removed only after the
  // commit. Otherwise the restored checkpoint row would point to nothing.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(db.conn.in_transaction());
}

TEST(RemoteEvents, FinishStagedEvents) {
  ReplayDatabase db;
  CheckpointDouble cp;
  // No value means that no replay ran. The call also leaves the database without a profile row.
  EXPECT_EQ(finish_staged_events(db.conn, db.data_dir(), cp), std::nullopt);  // flag clear: nothing
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_profile"), 0);

  stage_remote_events(db.conn, db.data_dir(),
                      std::vector<EventRow>{collection_created("e1", Hlc{10, 0, "r"}, "c1")}, std::nullopt, cp);
  // Staging writes to the log and sets the flag but projects nothing.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 0);
  // The update relies on the row that staging created; on the empty table from before it would
  // change nothing.
  db.conn.exec("UPDATE sync_profile SET log_complete = 0");
  EXPECT_EQ(finish_staged_events(db.conn, db.data_dir(), cp), std::nullopt);  // waits for the backfill
  // The flag survives the refused attempt, so the same call can finish the work once the log is
  // complete.
  EXPECT_EQ(stale(db), 1);

  db.conn.exec("UPDATE sync_profile SET log_complete = 1");
  const auto report = finish_staged_events(db.conn, db.data_dir(), cp);
  // An ASSERT, because the lines below dereference the report.
  ASSERT_TRUE(report);
  EXPECT_EQ(report->events_replayed, 1u);
  EXPECT_EQ(report->rows.at("collections"), 1);
  // A successful replay clears the flag, so a further call would have nothing to do.
  EXPECT_EQ(stale(db), 0);
}

}  // namespace
}  // namespace qm::events
