// The two statements of the asset store that read outside the document store: whether a plugin update is
// in progress for an owner (a row of `plugin_update_journal`), and the live `blob_objects` rows under an
// owner's blob key prefix. Each is bound to its SQL text below and taken from the connection's statement
// cache; they run on the caller's connection while it holds the `Db` lock, and keep no state. Failures are
// the query frame's CommandErrors (map_db_error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/query.h"

namespace qm::plugins {

inline constexpr std::string_view kPluginUpdatePendingForAssetsSql =
    "SELECT EXISTS(SELECT 1 FROM plugin_update_journal WHERE plugin_id=?1)";
inline constexpr std::string_view kAssetBlobRowsSql =
    "SELECT key,storage_uri FROM blob_objects WHERE substr(key,1,length(?1))=?1 AND deleted_at IS NULL";

// True while a journal row exists for the plugin.
bool query_plugin_update_pending_for_assets(sql::Connection& conn, std::string_view plugin_id);

// One live registry row of an owner's asset blobs.
struct AssetBlobRow {
  std::string key;
  std::optional<std::string> storage_uri;
};
AssetBlobRow map_asset_blob_row(const db::Row& row);
// The rows whose key begins with `prefix` ("pluginasset:" + owner + ":"), in the statement's order.
std::vector<AssetBlobRow> query_asset_blob_rows(sql::Connection& conn, std::string_view prefix);

}  // namespace qm::plugins
