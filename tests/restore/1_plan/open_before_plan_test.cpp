// Stored rows that a restore plan cannot read: each is refused by the plan of a backup that holds it and,
// in an archive, already by the open's preflight, so that such an archive never reaches a plan.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_fixtures.h"
#include "backup/backup_preflight.h"
#include "restore/1_plan/plan_fixture.h"

namespace qm::restore::testing {
namespace {

using testing_support::error_of;

using backup::testing::nested_objects;
using backup::testing::preflight_rejected;

// The aggregate type and id are spliced in as SQL expressions, not as text, so a caller passes
// NULL, a quoted literal, or an expression such as 'a'||char(0). That last form matters: a raw NUL
// in the statement text would end it for SQLite. The payload is quoted here and must not contain a
// single quote.
std::string event_row(std::string_view aggregate_type, std::string_view aggregate_id, std::string_view payload) {
  return "INSERT INTO domain_events (id,type,schema_version,hlc_wall_ms,hlc_counter,hlc_device,aggregate_type,"
         "aggregate_id,payload_json,actor_id,created_at,origin) VALUES ('e-hostile','t',1,987654321,0,'d-hostile'," +
         std::string(aggregate_type) + "," + std::string(aggregate_id) + ",'" + std::string(payload) +
         "','local','t','user')";
}

TEST(BackupOpenBeforePlan, TheOpenRefusesTheStoredRowsThePlanRefuses) {
  // The plan gives one message for three of the rows below, while the preflight tells a bad
  // payload from a bad identity.
  const CommandError invalid_envelope("db/error", "event identity planning encountered an invalid stored envelope");
  struct Case {
    std::string name;
    std::string sql;
    CommandError plan_error;
    CommandError open_error;
  };
  const std::vector<Case> cases = {
      {"a roaming credential 200 levels deep",
       "INSERT INTO synced_preferences (key,value_json,updated_at) VALUES ('secret:ai-api-key-b','" +
           nested_objects(200) + "','t')",
       CommandError("backup/incomplete", "invalid roaming credential JSON"),
       preflight_rejected("invalid persisted JSON in backup")},
      {"an event payload 200 levels deep", event_row("NULL", "NULL", nested_objects(200)), invalid_envelope,
       preflight_rejected("invalid persisted JSON in backup")},
      {"an aggregate id of 5,000 bytes", event_row("'a'", "'" + std::string(5000, 'x') + "'", "{}"), invalid_envelope,
       preflight_rejected("invalid event identity")},
      {"an aggregate type holding a NUL", event_row("'a'||char(0)", "'b1'", "{}"), invalid_envelope,
       preflight_rejected("invalid event identity")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The row goes in after the fill and before the staging, so the backup holds it. Parking
      // then hands that backup to the plan without the archive preflight used further down.
      PlanHarness f;
      f.library.fill();
      f.library.live.exec(c.sql);
      f.park(f.library.stage_backup());
      EXPECT_EQ(error_of([&] { f.plan(); }), c.plan_error);
    }
    testing_support::TempDir root;
    const backup::BackupStaging staging{root.path() / "backup-staging-v1"};
    // The same SQL now runs on the database that goes into the archive, so both halves of a case
    // judge one and the same row.
    const backup::testing::ArchiveParts parts =
        backup::testing::archive_parts([&](sql::Connection& conn) { conn.exec(c.sql); });
    // The staging runs inside the lambda too, so an error from it would also be compared with the
    // expected one. The flag starts false and nothing here sets it.
    EXPECT_EQ(error_of([&] {
                backup::preflight_backup_database(backup::testing::stage_archive(staging, parts),
                                                  std::make_shared<std::atomic<bool>>(false));
              }),
              c.open_error);
  }
}

}  // namespace
}  // namespace qm::restore::testing
