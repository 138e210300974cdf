// How much one plugin keeps in the database: its key-value rows, its documents outside the host's
// collections and its assets, each as a count of items and a number of value bytes. Nothing is written.
//
// read_plugin_storage_usage runs on the connection the caller holds under the `Db` lock and opens no
// transaction: the caller wraps it in one read transaction when the three figures must come from one
// state of the database. Failures are thrown as CommandError.
#pragma once

#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "json/record.h"
#include "plugin_data/plugin_usage_queries.h"

namespace qm::plugins {

struct PluginStorageUsage {
  plugin_data::StorageUsagePart kv;
  plugin_data::StorageUsagePart documents;
  plugin_data::StorageUsagePart assets;
  friend bool operator==(const PluginStorageUsage&, const PluginStorageUsage&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginStorageUsage>) {
  using namespace qm::json;
  return record<PluginStorageUsage>("PluginStorageUsage", Unknown::ignore, member("kv", &PluginStorageUsage::kv),
                                    member("documents", &PluginStorageUsage::documents),
                                    member("assets", &PluginStorageUsage::assets));
}

// The plugin id rule first ("plugin/invalid-argument" "Invalid storage owner"; an id nobody installed
// is fine and yields zeros), then the key-value rows under "quire-mark-plugin.<id>." (not the schema
// row, which lives under another prefix), the documents of collections that begin with a-z or 0-9, and
// the assets with their recorded sizes (the asset namespace's own failures pass through unchanged).
PluginStorageUsage read_plugin_storage_usage(sql::Connection& conn, std::string_view plugin_id);

// {"kv":{"items":…,"valueBytes":…},"documents":{…},"assets":{…}}, compact.
std::string encode_plugin_storage_usage_json(const PluginStorageUsage& usage);

}  // namespace qm::plugins
