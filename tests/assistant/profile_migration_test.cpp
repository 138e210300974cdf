// The profile gate over a real database: open by default, closed while the projections are stale (that
// reason first) or while the legacy profile summary is stored.
#include <gtest/gtest.h>

#include "events/projection_state.h"
#include "assistant/profile_migration.h"
#include "support/event_test_support.h"

namespace qm::assistant {
namespace {

using events::testing::EventDatabase;
using testing_support::error_of;

TEST(ProfileMigration, StaleProjectionsComeBeforeTheLegacySummary) {
  EventDatabase db;
  EXPECT_NO_THROW(check_profile_migration(db.conn));
  db.conn.exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-agent-profile', 'null', 't')");
  EXPECT_EQ(error_of([&] { check_profile_migration(db.conn); }),
            CommandError::memory_conflict("Legacy profile summary must be initialized first"));
  events::set_projections_stale(db.conn, true);
  EXPECT_EQ(error_of([&] { check_profile_migration(db.conn); }),
            CommandError::memory_conflict("Profile projection is awaiting replay"));
  events::set_projections_stale(db.conn, false);
  db.conn.exec("DELETE FROM app_kv");
  EXPECT_NO_THROW(check_profile_migration(db.conn));
}

}  // namespace
}  // namespace qm::assistant