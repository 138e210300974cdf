/*
 * Runs the small fixed-shape reads of the update journal and turns column positions into values,
 * so each mapper depends on the column order of its SQL text.
 */
#include "plugins/plugin_update_queries.h"

namespace qm::plugins {

std::optional<PluginUpdateJournalState> query_plugin_update_journal_state(sql::Statement& st,
                                                                          std::string_view update_id) {
  return db::query_row_optional(st, {update_id}, [](const db::Row& r) {
    return PluginUpdateJournalState{r.text(0), r.text(1)};
  });
}

std::int64_t query_data_version(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "PRAGMA data_version");
  return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
}

std::string map_plugin_update_id_row(const db::Row& row) { return row.text(0); }

// EXISTS yields exactly one row, 0 or 1, so a plugin without a journal row reads as false, not as
// a missing row.
bool query_plugin_update_in_journal(sql::Statement& st, std::string_view plugin_id) {
  return db::query_row(st, {plugin_id}, [](const db::Row& r) { return r.boolean(0); });
}

}  // namespace qm::plugins
