// The post-steps of migrations 33, 35, 36, 37, 38 and 53. Each runs inside its migration's
// transaction, after the SQL, on the runner's connection.

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "db/domain_sql.h"
#include "db/migrations/migration_parts.h"

namespace qm::db::migrations {
namespace {

// Marks the projections stale on a device whose local log is known to be incomplete, so that a later
// rebuild redoes them from the full log. Changes nothing while the sync_profile row is missing.
constexpr std::string_view kMarkStaleWhenLogIncomplete =
    "UPDATE sync_profile SET projections_stale=1 WHERE log_complete=0";

bool log_holds_events(sql::Connection& conn, std::string_view exists_query) {
  sql::Statement st = conn.prepare(exists_query);
  return st.step() && st.column_int64(0) != 0;
}

// Runs a replay hook. Without one the step is correct only while the log holds no event it would
// replay (every new database); otherwise the migration fails loudly instead of committing empty tables
// that would never be filled again.
void run_replay(sql::Connection& conn, const MigrationSeams::PostStep& hook, std::string_view hook_name,
                std::string_view exists_query) {
  if (hook) {
    hook(conn);
    return;
  }
  if (log_holds_events(conn, exists_query)) {
    throw internal_error(fmt::format(
        "schema migration needs {}, which is not available: the event log holds events it must replay",
        hook_name));
  }
}

}  // namespace

void replay_identity_events_step(sql::Connection& conn, const MigrationSeams& seams) {
  run_replay(conn, seams.replay_identity_events, "migrate_replay_identity_events",
             "SELECT EXISTS(SELECT 1 FROM domain_events WHERE type IN "
             "('profile.updated', 'entity.resolved', 'entity.merged'))");
  conn.exec(kMarkStaleWhenLogIncomplete);
}

void replay_context_bundle_events_step(sql::Connection& conn, const MigrationSeams& seams) {
  run_replay(conn, seams.replay_context_bundle_events, "migrate_replay_context_bundle_events",
             "SELECT EXISTS(SELECT 1 FROM domain_events WHERE type = 'context.bundlePublished')");
  conn.exec(kMarkStaleWhenLogIncomplete);
}

// The schema of the context source clock belongs to the assistant, which installs it (db/domain_sql.h).
void context_bundle_source_clock_step(sql::Connection& conn, const MigrationSeams&) {
  required_part(installed_domain_sql().create_context_bundle_source_clock, "create_context_bundle_source_clock")(conn);
}

void context_source_triggers_step(sql::Connection& conn, const MigrationSeams&) {
  required_part(installed_domain_sql().create_context_source_triggers, "create_context_source_triggers")(conn);
}

// onboarding_receipts starts empty and is filled by the next rebuild, which this flag asks for
// whenever the log holds onboarding events.
void onboarding_stale_step(sql::Connection& conn, const MigrationSeams&) {
  conn.exec(
      "UPDATE sync_profile SET projections_stale=1 WHERE log_complete=0 OR EXISTS(SELECT 1 FROM "
      "domain_events WHERE type='profile.onboarded')");
}

void replay_reading_events_step(sql::Connection& conn, const MigrationSeams& seams) {
  run_replay(conn, seams.replay_reading_events, "migrate_replay_reading_events",
             "SELECT EXISTS(SELECT 1 FROM domain_events WHERE type IN ('book.sessionRecorded', 'book.progressed'))");
}

}  // namespace qm::db::migrations