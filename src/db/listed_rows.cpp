/*
 * Joins both parts with colons: "p" and "a.png" give "pluginasset:p:a.png".
 */
#include "db/listed_rows.h"

namespace qm::db {

std::string plugin_asset_blob_key(std::string_view plugin_id, std::string_view asset_name) {
  std::string key = "pluginasset:";
  key += plugin_id;
  key += ':';
  key += asset_name;
  return key;
}

}  // namespace qm::db
