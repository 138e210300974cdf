#include "plugin_data/plugin_data_snapshot.h"

#include "json/decode.h"
#include "json/encode_into.h"

namespace qm::plugin_data {

namespace {

// The length of the stored form when few characters need escaping, with an eighth more for those that
// do: a large snapshot is then written into one buffer instead of being copied at each doubling.
std::size_t expected_text_size(const PluginDataSnapshot& snapshot) {
  std::size_t size = 64 + snapshot.plugin_id.size() + (snapshot.schema ? snapshot.schema->size() : 0);
  for (const auto& [name, value] : snapshot.kv) size += name.size() + value.size() + 6;
  for (const PluginDocumentSnapshotRow& d : snapshot.documents) {
    size += 80 + d.collection.size() + d.id.size() + d.json.size() + d.updated_at.size() +
            (d.book_id ? d.book_id->size() : 0) + (d.anchor ? d.anchor->size() : 0);
  }
  return size + size / 8;
}

}  // namespace

std::string write_plugin_data_snapshot_text(const PluginDataSnapshot& snapshot) {
  std::string out;
  out.reserve(expected_text_size(snapshot));
  json::encode_json_text_into(out, snapshot);
  return out;
}

PluginDataSnapshot decode_plugin_data_snapshot_json(std::string_view text) {
  return json::decode_json<PluginDataSnapshot>(text);
}

}  // namespace qm::plugin_data
