// The event backfill on a real database: opening by hand (as a bootstrap leaves it), the frontier check
// with its roll-back, the cursor that never moves back, closing with and without a catch-up, a stamp
// taken by another event, settling, and the checks made before anything else.
#include "sync/event_backfill.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "events/projection_state.h"
#include "events/log_completeness.h"
#include "support/checkpoint_test_support.h"
#include "sync/backfill_state.h"
#include "sync/sync_cursors.h"

namespace qm::sync::testing {
namespace {

struct Backfill : CheckpointDatabase {
  // A backfill as the bootstrap opens it: the log incomplete, the frontier, the cursor at "0".
  void open(std::int64_t frontier, const char* cursor = "0") {
    set_log_complete(conn, false);
    set_backfill_frontier(conn, frontier);
    set_sync_cursor(conn, SyncCursor{"events-backfill", cursor, std::nullopt});
  }
  BackfillReport feed(const std::vector<std::int64_t>& seqs, std::int64_t first_wall = 100) {
    std::vector<EventRow> batch;
    for (std::size_t i = 0; i < seqs.size(); ++i)
      batch.push_back(collection_created("r" + std::to_string(seqs[i]), Hlc{first_wall + seqs[i], 0, "relay"},
                                         "rc" + std::to_string(seqs[i])));
    return backfill_events(conn, data_dir(), batch, seqs);
  }
};

TEST(EventBackfill, FrontierTenStepByStep) {
  Backfill db;
  db.open(10);
  EXPECT_EQ(backfill_status(db.conn), (BackfillStatus{10, 0, false}));

  EXPECT_EQ(error_of([&] { db.feed({3, 12}); }),
            CommandError("sync/checkpoint-precondition", "backfill received seq 12 past the frontier 10"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 0);  // seq 3 rolled back with it
  EXPECT_EQ(get_sync_cursor(db.conn, "events-backfill")->remote_cursor, "0");

  EXPECT_EQ(db.feed({7, 5}), (BackfillReport{2, 7, false, false}));
  EXPECT_EQ(db.rows("SELECT event_id, push_state, remote_id FROM event_sync_state ORDER BY event_id"),
            (std::vector<std::string>{"r5|synced|5", "r7|synced|7"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 0);  // never projected
  EXPECT_EQ(db.feed({-4, 0}), (BackfillReport{2, 7, false, false}));  // the cursor never moves back
  EXPECT_EQ(backfill_status(db.conn), (BackfillStatus{10, 7, false}));
  EXPECT_EQ(settle_backfill(db.conn, db.data_dir()), (BackfillStatus{10, 7, false}));  // not reached: no change

  // Already in the log: not counted, but confirmed with the new number.
  EXPECT_EQ(db.feed({7}), (BackfillReport{0, 7, false, false}));
  EXPECT_EQ(db.feed({10}), (BackfillReport{1, 10, true, false}));
  EXPECT_EQ(db.text("SELECT remote_id FROM event_sync_state WHERE event_id = 'r7'"), "7");
  EXPECT_TRUE(events::log_complete(db.conn));
  EXPECT_EQ(backfill_frontier(db.conn), std::nullopt);
  EXPECT_EQ(backfill_status(db.conn), std::nullopt);
  EXPECT_EQ(get_sync_cursor(db.conn, "events-backfill")->remote_cursor, "10");
  EXPECT_EQ(error_of([&] { db.feed({}); }),
            CommandError("sync/checkpoint-precondition", "no backfill is open on this device"));
}

TEST(EventBackfill, ClosingCatchesStaleProjectionsUp) {
  Backfill db;
  db.open(2);
  events::set_projections_stale(db.conn, true);
  EXPECT_EQ(db.feed({1, 2}), (BackfillReport{2, 2, true, true}));
  EXPECT_FALSE(events::projections_stale(db.conn));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 2);  // the full replay of the completed log
}

TEST(EventBackfill, AStampTakenByAnotherEventIsSkipped) {
  Backfill db;
  db.open(10);
  std::vector<std::string> warnings;
  const int sink = log::add_sink([&](const log::Record& r) {
    if (r.target == kCheckpointsTarget) warnings.push_back(r.message);
  });
  db.commit_collections(1, 105, "local");  // holds (105, 0, "dev")
  std::vector<EventRow> batch = {collection_created("thief", Hlc{105, 0, "dev"}, "x"),
                                 collection_created("fine", Hlc{106, 0, "relay"}, "y")};
  const BackfillReport r = backfill_events(db.conn, db.data_dir(), batch, std::vector<std::int64_t>{4, 5});
  log::remove_sink(sink);
  EXPECT_EQ(r, (BackfillReport{1, 5, false, false}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events WHERE id = 'thief'"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state WHERE event_id = 'thief'"), 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "backfill event thief skipped: its stamp (105, 0, dev) is already held by event local0");
}

// An event of a peer whose clock is outside what the log can hold (from the year 10000 on, or before the
// year 0000) is not stored and gets no push state; its number still moves the cursor, so the backfill
// goes on past it.
TEST(EventBackfill, AnEventOutsideWhatTheLogHoldsIsLeftOutAndTheCursorMovesOn) {
  for (const std::int64_t wall : {std::int64_t{253402300800000}, std::int64_t{-62167219200001}, std::int64_t{-300000000000000}}) {
    SCOPED_TRACE(wall);
    Backfill db;
    db.open(10);
    std::vector<EventRow> batch = {collection_created("fine", Hlc{105, 0, "relay"}, "y"),
                                   collection_created("far", Hlc{wall, 0, "relay"}, "x"),
                                   collection_created("also", Hlc{106, 0, "relay"}, "z")};
    EXPECT_EQ(backfill_events(db.conn, db.data_dir(), batch, std::vector<std::int64_t>{3, 5, 4}),
              (BackfillReport{2, 5, false, false}));
    EXPECT_EQ(db.rows("SELECT event_id, push_state, remote_id FROM event_sync_state ORDER BY event_id"),
              (std::vector<std::string>{"also|synced|4", "fine|synced|3"}));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events WHERE id = 'far'"), 0);
    EXPECT_EQ(get_sync_cursor(db.conn, "events-backfill")->remote_cursor, "5");
  }
}

TEST(EventBackfill, EarlyChecksAndSettling) {
  Backfill db;
  const std::vector<EventRow> one = {make_event("e", Hlc{1, 0, "r"})};
  // The length check comes first, even without a backfill.
  EXPECT_EQ(error_of([&] { backfill_events(db.conn, db.data_dir(), one, std::vector<std::int64_t>{}); }),
            CommandError("internal", "backfill: events and seqs differ in length"));
  EXPECT_EQ(backfill_status(db.conn), std::nullopt);
  EXPECT_EQ(settle_backfill(db.conn, db.data_dir()), std::nullopt);

  // A cursor text that is not a number counts as 0 and is overwritten.
  db.open(0, "abc");
  EXPECT_EQ(backfill_status(db.conn), (BackfillStatus{0, 0, true}));
  EXPECT_EQ(settle_backfill(db.conn, db.data_dir()), (BackfillStatus{0, 0, true}));
  EXPECT_EQ(backfill_status(db.conn), std::nullopt);
  EXPECT_EQ(get_sync_cursor(db.conn, "events-backfill")->remote_cursor, "abc");  // settling leaves it

  db.open(3, "abc");
  EXPECT_EQ(db.feed({}), (BackfillReport{0, 0, false, false}));
  EXPECT_EQ(get_sync_cursor(db.conn, "events-backfill")->remote_cursor, "0");
  db.open(3, "3");
  EXPECT_EQ(db.feed({}), (BackfillReport{0, 3, true, false}));  // reached: an empty batch closes it
}

}  // namespace
}  // namespace qm::sync::testing
