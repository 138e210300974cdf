// `PluginDataSnapshot`: all stored data of one plugin — its key-value rows (names without the key prefix,
// value texts as stored), every document of every collection, and its schema row — as one value. The
// plugin data commands hand it to the page and take it back; the plugin update journal keeps it as JSON
// text in `baseline_json` and `accepted_json`.
//
// The value texts and the schema are never parsed here: they travel as JSON strings holding the stored
// text. Decoding refuses members the record does not declare (a document row ignores them); a repeated
// kv name keeps its last value. Plain values; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "plugin_data/plugin_document_records.h"

namespace qm::plugin_data {

struct PluginDataSnapshot {
  std::string plugin_id;
  std::map<std::string, std::string> kv;  // name -> value_json, in ascending byte order of the names
  std::vector<PluginDocumentSnapshotRow> documents;  // by collection, then id
  std::optional<std::string> schema;                 // the schema row's value_json
  friend bool operator==(const PluginDataSnapshot&, const PluginDataSnapshot&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginDataSnapshot>) {
  using namespace qm::json;
  return record<PluginDataSnapshot>("PluginDataSnapshot", Unknown::refuse,
                                    member("pluginId", &PluginDataSnapshot::plugin_id),
                                    member("kv", &PluginDataSnapshot::kv),
                                    member("documents", &PluginDataSnapshot::documents),
                                    member("schema", &PluginDataSnapshot::schema));
}

// The stored form: compact JSON, members in declaration order, the kv object in name order.
std::string write_plugin_data_snapshot_text(const PluginDataSnapshot& snapshot);

// A stored snapshot text, whole input (only whitespace may follow). Throws json::DecodeError with the
// reader's text; callers that read the journal turn it into "internal".
PluginDataSnapshot decode_plugin_data_snapshot_json(std::string_view text);

}  // namespace qm::plugin_data
