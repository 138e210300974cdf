/*
 * Runs the asset store's two lookups through cached statements, binding the caller's text as the
 * only parameter.
 */
#include "plugins/plugin_asset_queries.h"

namespace qm::plugins {

bool query_plugin_update_pending_for_assets(sql::Connection& conn, std::string_view plugin_id) {
  auto st = db::prepare_cached_statement(conn, kPluginUpdatePendingForAssetsSql);
  // EXISTS yields one row either way, so "no update" arrives as 0.
  return db::query_row(*st, {plugin_id}, [](const db::Row& r) { return r.boolean(0); });
}

AssetBlobRow map_asset_blob_row(const db::Row& row) { return {row.text(0), row.optional_text(1)}; }

std::vector<AssetBlobRow> query_asset_blob_rows(sql::Connection& conn, std::string_view prefix) {
  auto st = db::prepare_cached_statement(conn, kAssetBlobRowsSql);
  return db::query_rows(*st, {prefix}, map_asset_blob_row);
}

}  // namespace qm::plugins
