#include "plugins/plugin_asset_queries.h"

namespace qm::plugins {

bool query_plugin_update_pending_for_assets(sql::Connection& conn, std::string_view plugin_id) {
  auto st = storage::prepare_cached_statement(conn, kPluginUpdatePendingForAssetsSql);
  return storage::query_row(*st, {plugin_id}, [](const storage::Row& r) { return r.boolean(0); });
}

AssetBlobRow map_asset_blob_row(const storage::Row& row) { return {row.text(0), row.optional_text(1)}; }

std::vector<AssetBlobRow> query_asset_blob_rows(sql::Connection& conn, std::string_view prefix) {
  auto st = storage::prepare_cached_statement(conn, kAssetBlobRowsSql);
  return storage::query_rows(*st, {prefix}, map_asset_blob_row);
}

}  // namespace qm::plugins
