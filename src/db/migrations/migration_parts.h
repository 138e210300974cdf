// Internal to the migrations: the post-steps the table's parts name (the parts themselves are declared
// in db/schema_parts.h, for schema.cpp). Nothing outside src/db/migrations/ includes this header.
#pragma once

#include "db/schema_parts.h"

namespace qm::db::migrations {

// Post-steps (each runs inside its migration's transaction, after the SQL).
void replay_identity_events_step(sql::Connection& conn, const MigrationSeams& seams);        // 33
void replay_context_bundle_events_step(sql::Connection& conn, const MigrationSeams& seams);  // 35
void context_bundle_source_clock_step(sql::Connection& conn, const MigrationSeams& seams);   // 36
void context_source_triggers_step(sql::Connection& conn, const MigrationSeams& seams);       // 37
void onboarding_stale_step(sql::Connection& conn, const MigrationSeams& seams);              // 38
void replay_reading_events_step(sql::Connection& conn, const MigrationSeams& seams);         // 53

}  // namespace qm::db::migrations