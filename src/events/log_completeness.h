// Whether the local event log is complete: false while a backfill of older relay events is open
// (sync_profile.log_complete = 0). A projection rebuild from the whole log, and a catch-up without a
// checkpoint, wait for it.
//
// A read-only query in the frame of db/query.h: a failure is thrown as the CommandError of map_db_error.
// The caller holds the connection (the `Db` lock for the main connection).
#pragma once

#include <string_view>

#include "core/sqlite.h"

namespace qm::events {

inline constexpr std::string_view kLogCompleteSql = "SELECT log_complete FROM sync_profile WHERE id = 1";
// `query_log_complete`: true when log_complete is not 0, and when there is no profile row.
bool query_log_complete(sql::Statement& st);
// `log_complete`: the same on a statement prepared for the call.
bool log_complete(sql::Connection& conn);

}  // namespace qm::events
