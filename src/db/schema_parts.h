// The migration table in four consecutive parts, defined in src/db/migrations/ (one source file each, so
// that the SQL of each migration stays a literal next to its version and name). Only schema.cpp assembles
// them; the migrations build on the schema's types, never the other way round.
#pragma once

#include <span>

#include "db/schema.h"

namespace qm::db::migrations {

std::span<const Migration> migrations_01_to_12();  // core tables, library, event log, sync profile
std::span<const Migration> migrations_13_to_29();  // data fixes, preferences, digests, covers, reading
std::span<const Migration> migrations_30_to_47();  // keyset indexes, identity, context bundles, jobs
std::span<const Migration> migrations_48_to_53();  // capability change feed, spoiler policy, progress

}  // namespace qm::db::migrations
