// Log completeness over a real database: a missing profile row and any value but 0 count as complete.
#include "events/log_completeness.h"

#include <gtest/gtest.h>

#include "support/replay_test_support.h"

namespace qm::events {
namespace {

using testing::ReplayDatabase;

TEST(LogCompleteness, LogCompleteDefaultsToTrue) {
  ReplayDatabase db;
  EXPECT_TRUE(log_complete(db.conn));
  db.conn.exec("INSERT INTO sync_profile (id, log_complete, updated_at) VALUES (1, 0, 't')");
  EXPECT_FALSE(log_complete(db.conn));
  db.conn.exec("UPDATE sync_profile SET log_complete = 2");
  EXPECT_TRUE(log_complete(db.conn));
}

}  // namespace
}  // namespace qm::events
