/*
 * Sums up one plugin's storage with three separate queries on the caller's connection, then
 * encodes the result through the header's record description.
 */
#include "plugins/plugin_storage_usage.h"

#include "core/command_error.h"
#include "json/encode.h"
#include "plugin_data/plugin_kv.h"
#include "plugins/plugin_asset_namespace.h"
#include "plugins/plugin_ids.h"

namespace qm::plugins {

PluginStorageUsage read_plugin_storage_usage(sql::Connection& conn, std::string_view plugin_id) {
  // Checked before the id is built into the key prefix that selects the key-value rows.
  if (!is_valid_plugin_id(plugin_id)) throw CommandError::plugin_invalid_argument("Invalid storage owner");
  PluginStorageUsage usage;
  usage.kv = plugin_data::query_plugin_kv_usage(conn, plugin_data::plugin_kv_keys(plugin_id).prefix);
  usage.documents = plugin_data::query_plugin_documents_usage(conn, plugin_id);
  const PluginAssetUsage assets = plugin_asset_usage(conn, plugin_id);
  // The asset query returns its own type, so its figures are carried over by position: count
  // first, then bytes.
  usage.assets = {assets.assets, assets.bytes};
  return usage;
}

std::string encode_plugin_storage_usage_json(const PluginStorageUsage& usage) { return json::encode_json_text(usage); }

}  // namespace qm::plugins
