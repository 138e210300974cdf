/*
 * Checks the stale flag kept in sync_profile: a missing row reads as false, and setting and then
 * clearing the flag leaves one row with id 1.
 */
#include "events/projection_state.h"

#include <gtest/gtest.h>

#include "support/event_test_support.h"

namespace qm::events {
namespace {

using testing::EventDatabase;

TEST(ProjectionState, FlagRoundTripsAndAMissingRowReadsAsFresh) {
  EventDatabase db;
  db.conn.exec("DELETE FROM sync_profile");
  EXPECT_FALSE(projections_stale(db.conn));

  set_projections_stale(db.conn, true);  // creates the row
  EXPECT_TRUE(projections_stale(db.conn));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_profile WHERE id = 1 AND updated_at IS NOT NULL"), 1);

  // Clearing the flag keeps the row, so the count below stays at one.
  set_projections_stale(db.conn, false);
  EXPECT_FALSE(projections_stale(db.conn));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_profile"), 1);
}

}  // namespace
}  // namespace qm::events
