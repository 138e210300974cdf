// The shared statements over the capability change feed: its epoch, new cursor tokens, a stored cursor,
// the retained and assigned bounds of the journal (SQLite's sqlite_sequence row of capability_changes
// keeps the last assigned position across deletions), and the row conversion of a page.
//
// Each is bound to its SQL text below; the caller prepares that statement (except where a function takes
// the connection) and finalizes it afterwards. They run in the query frame on the caller's connection
// under the database lock; failures are the frame's CommandErrors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "db/query.h"
#include "plugin_data/capability_change_records.h"

namespace qm::plugin_data {

inline constexpr std::string_view kCapabilityChangeEpochSql = "SELECT epoch FROM capability_change_state WHERE id=1";
inline constexpr std::string_view kNewCursorTokenSql = "SELECT lower(hex(randomblob(24)))";
inline constexpr std::string_view kCapabilityChangeCursorSql =
    "SELECT selector,seq,epoch FROM capability_change_cursors WHERE token=?1 AND owner=?2";
inline constexpr std::string_view kCapabilityChangeSeqRangeSql =
    "SELECT COALESCE(MIN(seq),0),COALESCE((SELECT seq FROM sqlite_sequence WHERE name='capability_changes'),0) "
    "FROM capability_changes";
inline constexpr std::string_view kCapabilityChangeLastSeqSql =
    "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name='capability_changes'),0)";
// ?1 cursor seq; ?2 event types and ?3 settings keys as JSON array texts; ?4 book id or NULL; ?5 plugin id
// or NULL (NULL matches no document); ?6 page size plus one.
inline constexpr std::string_view kCapabilityChangePageSql =
    "SELECT seq,kind,operation,entity_id,book_id,plugin_id,detail,event_id FROM capability_changes\n"
    "WHERE seq>?1 AND (\n"
    "(kind='event' AND operation IN (SELECT value FROM json_each(?2)) AND (?4 IS NULL OR book_id=?4))\n"
    "OR (kind='document' AND plugin_id=?5 AND (?4 IS NULL OR book_id=?4))\n"
    "OR (kind='setting' AND entity_id IN (SELECT value FROM json_each(?3)) AND (?4 IS NULL OR book_id=?4 OR "
    "entity_id='quire-mark-reader-settings')))\n"
    "ORDER BY seq LIMIT ?6";

// A stored cursor: the canonical selector text it was made for, the last position it covers, its epoch.
struct ChangeCursorRow {
  std::string selector;
  std::int64_t seq = 0;
  std::string epoch;
  friend bool operator==(const ChangeCursorRow&, const ChangeCursorRow&) = default;
};

// The lowest position still held (0 when the journal is empty) and the last one ever assigned (0 when none
// was).
struct CapabilityChangeBounds {
  std::int64_t lowest = 0;
  std::int64_t last = 0;
  friend bool operator==(const CapabilityChangeBounds&, const CapabilityChangeBounds&) = default;
};

struct CapabilityChangeRow {
  std::int64_t seq = 0;
  CapabilityChange change;
};

// kCapabilityChangeEpochSql; a missing row is an error (the epoch reader creates it first).
std::string query_capability_change_epoch(sql::Statement& st);
// kNewCursorTokenSql: 48 lower-case hex digits from 24 random bytes.
std::string query_new_cursor_token(sql::Statement& st);
// kCapabilityChangeCursorSql; absent when this owner has no cursor with this token.
std::optional<ChangeCursorRow> query_capability_change_cursor(sql::Statement& st, std::string_view token,
                                                              std::string_view owner);
// kCapabilityChangeSeqRangeSql.
CapabilityChangeBounds query_capability_change_seq_range(sql::Statement& st);
// kCapabilityChangeLastSeqSql.
std::int64_t query_capability_change_last_seq(sql::Statement& st);
// Prepares and runs kCapabilityChangeSeqRangeSql.
CapabilityChangeBounds read_capability_change_bounds(sql::Connection& conn);
// One row of kCapabilityChangePageSql.
CapabilityChangeRow map_capability_change_row(const db::Row& row);

}  // namespace qm::plugin_data
