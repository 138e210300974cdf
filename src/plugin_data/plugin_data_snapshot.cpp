#include "plugin_data/plugin_data_snapshot.h"

#include "json/decode.h"
#include "json/encode.h"

namespace qm::plugin_data {

std::string write_plugin_data_snapshot_text(const PluginDataSnapshot& snapshot) {
  return json::encode_json_text(snapshot);
}

PluginDataSnapshot decode_plugin_data_snapshot_json(std::string_view text) {
  return json::decode_json<PluginDataSnapshot>(text);
}

}  // namespace qm::plugin_data
