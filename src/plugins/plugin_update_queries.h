// The shared queries over `plugin_update_journal`: one row by update id, the listing of update ids, and
// whether a plugin already has a row. Each is bound to its SQL text below; the caller prepares that
// statement, hands it in and finalizes it afterwards. The journal store decodes the snapshot texts itself.
//
// They run on the caller's connection while the caller holds the database lock and keep no state.
// Failures are the query frame's CommandErrors (map_db_error: "db/locked", "fs/no-space", "db/error").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "db/query.h"

namespace qm::plugins {

inline constexpr std::string_view kPluginUpdateJournalRowSql =
    "SELECT plugin_id,candidate_token,had_previous,baseline_json,phase,accepted_json FROM plugin_update_journal "
    "WHERE update_id=?1";
inline constexpr std::string_view kPluginUpdateIdsSql = "SELECT update_id FROM plugin_update_journal ORDER BY update_id";
inline constexpr std::string_view kPluginUpdateInJournalSql =
    "SELECT EXISTS(SELECT 1 FROM plugin_update_journal WHERE plugin_id=?1)";

// The columns of one journal row, snapshot texts undecoded.
struct PluginUpdateJournalRow {
  std::string plugin_id;
  std::optional<std::string> candidate_token;
  std::optional<bool> had_previous;  // non-zero is true
  std::string baseline_json;
  std::string phase;
  std::optional<std::string> accepted_json;
};

// kPluginUpdateJournalRowSql; absent when no row has the update id.
std::optional<PluginUpdateJournalRow> query_plugin_update_journal_row(sql::Statement& st, std::string_view update_id);
// One row of kPluginUpdateIdsSql: the update id.
std::string map_plugin_update_id_row(const storage::Row& row);
// kPluginUpdateInJournalSql: whether the plugin has a journal row.
bool query_plugin_update_in_journal(sql::Statement& st, std::string_view plugin_id);

}  // namespace qm::plugins
