#include "identity/profile_migration.h"

#include "core/command_error.h"
#include "db/query.h"
#include "events/projection_state.h"

namespace qm::identity {

void check_profile_migration(sql::Connection& conn) {
  if (events::projections_stale(conn)) throw CommandError::memory_conflict("Profile projection is awaiting replay");
  auto st = storage::prepare_statement(conn, "SELECT EXISTS(SELECT 1 FROM app_kv WHERE key=?1)");
  if (storage::query_row(st, {kLegacyProfileKey}, [](const storage::Row& r) { return r.boolean(0); }))
    throw CommandError::memory_conflict("Legacy profile summary must be initialized first");
}

}  // namespace qm::identity
