/*
 * Runs two fixed aggregate SELECTs through one helper, which binds the single text parameter and
 * reads the count and the byte sum from columns 0 and 1, so a changed SELECT must keep that column
 * order.
 */
#include "plugin_data/plugin_usage_queries.h"

#include "db/query.h"

namespace qm::plugin_data {

namespace {

StorageUsagePart usage_of(sql::Connection& conn, std::string_view sql, std::string_view param) {
  sql::Statement st = db::prepare_statement(conn, sql);
  return db::query_row(st, {param}, [](const db::Row& row) {
    return StorageUsagePart{row.count(0), row.count(1)};
  });
}

}  // namespace

StorageUsagePart query_plugin_kv_usage(sql::Connection& conn, std::string_view key_prefix) {
  return usage_of(conn, kPluginKvUsageSql, key_prefix);
}

StorageUsagePart query_plugin_documents_usage(sql::Connection& conn, std::string_view plugin_id) {
  return usage_of(conn, kPluginDocumentsUsageSql, plugin_id);
}

}  // namespace qm::plugin_data
