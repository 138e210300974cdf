#include "assistant/profile_migration.h"

#include "core/command_error.h"
#include "db/query.h"
#include "events/projection_state.h"

namespace qm::assistant {

void check_profile_migration(sql::Connection& conn) {
  if (events::projections_stale(conn)) throw CommandError::memory_conflict("Profile projection is awaiting replay");
  // Every profile read and write passes here: the statement is kept.
  auto st = db::prepare_cached_statement(conn, "SELECT EXISTS(SELECT 1 FROM app_kv WHERE key=?1)");
  if (db::query_row(*st, {kLegacyProfileKey}, [](const db::Row& r) { return r.boolean(0); }))
    throw CommandError::memory_conflict("Legacy profile summary must be initialized first");
}

}  // namespace qm::assistant