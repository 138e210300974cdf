// The shared queries over `plugin_update_journal`: one row by update id, the listing of update ids, and
// whether a plugin already has a row. Each is bound to its SQL text below; the caller prepares that
// statement, hands it in and finalizes it afterwards. The journal store decodes the snapshot texts itself.
//
// They run on the caller's connection while the caller holds the database lock and keep no state.
// Failures are the query frame's CommandErrors (map_db_error: "db/locked", "fs/no-space", "db/error").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/sqlite.h"
#include "db/query.h"
#include "db/row_text.h"

namespace qm::plugins {

inline constexpr std::string_view kPluginUpdateJournalRowSql =
    "SELECT plugin_id,candidate_token,had_previous,baseline_json,phase,accepted_json FROM plugin_update_journal "
    "WHERE update_id=?1";
inline constexpr std::string_view kPluginUpdateIdsSql = "SELECT update_id FROM plugin_update_journal ORDER BY update_id";
inline constexpr std::string_view kPluginUpdateInJournalSql =
    "SELECT EXISTS(SELECT 1 FROM plugin_update_journal WHERE plugin_id=?1)";

// The columns of one journal row, the snapshot texts read in place: they are views into the statement's
// row, valid only while the callback of query_plugin_update_journal_row runs (a baseline can be large,
// and the journal decodes it there instead of copying it out first).
struct PluginUpdateJournalRow {
  std::string plugin_id;
  std::optional<std::string> candidate_token;
  std::optional<bool> had_previous;  // non-zero is true
  std::string_view baseline_json;
  std::string phase;
  std::optional<std::string_view> accepted_json;
};

// kPluginUpdateJournalRowSql, the row handed to `use`; absent when no row has the update id. The columns
// are converted in their order (plugin_id first) before `use` runs.
template <class F>
auto query_plugin_update_journal_row(sql::Statement& st, std::string_view update_id, F&& use)
    -> std::optional<std::invoke_result_t<F&, const PluginUpdateJournalRow&>> {
  return db::query_row_optional(st, {update_id}, [&](const db::Row& r) {
    const PluginUpdateJournalRow row{r.text(0), r.optional_text(1), r.optional_boolean(2),
                                     db::text_view(r, 3), r.text(4), db::optional_text_view(r, 5)};
    return use(row);
  });
}

// The owner and phase of a row, for a row whose snapshots were read before: its large texts are not
// read again. ?1 is the update id.
inline constexpr std::string_view kPluginUpdateJournalStateSql =
    "SELECT plugin_id,phase FROM plugin_update_journal WHERE update_id=?1";

struct PluginUpdateJournalState {
  std::string plugin_id;
  std::string phase;
};

// kPluginUpdateJournalStateSql; absent when no row has the update id.
std::optional<PluginUpdateJournalState> query_plugin_update_journal_state(sql::Statement& st,
                                                                          std::string_view update_id);

// "PRAGMA data_version": a number that changes whenever another connection commits to the database (a
// commit of this connection leaves it as it is). Equal numbers around work of this connection that
// wrote nothing mean that what it read is still what is stored.
std::int64_t query_data_version(sql::Connection& conn);

// One row of kPluginUpdateIdsSql: the update id.
std::string map_plugin_update_id_row(const db::Row& row);
// kPluginUpdateInJournalSql: whether the plugin has a journal row.
bool query_plugin_update_in_journal(sql::Statement& st, std::string_view plugin_id);

}  // namespace qm::plugins
