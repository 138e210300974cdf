// Internal to the schema: the migration table in four consecutive parts (one source file each, so that
// the SQL of each migration stays a literal next to its version and name) and the post-steps they name.
// Only schema.cpp assembles the parts; nothing else includes this header.
#pragma once

#include <span>

#include "db/schema.h"

namespace qm::db::migrations {

std::span<const Migration> migrations_01_to_12();  // core tables, library, event log, sync profile
std::span<const Migration> migrations_13_to_29();  // data fixes, preferences, digests, covers, reading
std::span<const Migration> migrations_30_to_47();  // keyset indexes, identity, context bundles, jobs
std::span<const Migration> migrations_48_to_53();  // capability change feed, spoiler policy, progress

// Post-steps (each runs inside its migration's transaction, after the SQL).
void replay_identity_events_step(sql::Connection& conn, const MigrationSeams& seams);        // 33
void replay_context_bundle_events_step(sql::Connection& conn, const MigrationSeams& seams);  // 35
void context_bundle_source_clock_step(sql::Connection& conn, const MigrationSeams& seams);   // 36
void context_source_triggers_step(sql::Connection& conn, const MigrationSeams& seams);       // 37
void onboarding_stale_step(sql::Connection& conn, const MigrationSeams& seams);              // 38
void replay_reading_events_step(sql::Connection& conn, const MigrationSeams& seams);         // 53

}  // namespace qm::db::migrations