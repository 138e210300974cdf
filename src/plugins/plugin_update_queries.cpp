#include "plugins/plugin_update_queries.h"

namespace qm::plugins {

std::optional<PluginUpdateJournalRow> query_plugin_update_journal_row(sql::Statement& st, std::string_view update_id) {
  return storage::query_row_optional(st, {update_id}, [](const storage::Row& r) {
    return PluginUpdateJournalRow{r.text(0), r.optional_text(1), r.optional_boolean(2),
                                  r.text(3), r.text(4),          r.optional_text(5)};
  });
}

std::string map_plugin_update_id_row(const storage::Row& row) { return row.text(0); }

bool query_plugin_update_in_journal(sql::Statement& st, std::string_view plugin_id) {
  return storage::query_row(st, {plugin_id}, [](const storage::Row& r) { return r.boolean(0); });
}

}  // namespace qm::plugins
