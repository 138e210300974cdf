// A plugin's key-value data: the `app_kv` rows "quire-mark-plugin.<id>.<name>" (one per named value) and
// the one schema row "quire-mark-plugin-host.schema.<id>", read together with the plugin's documents into
// a `PluginDataSnapshot` and put back from one. Values and the schema are texts, stored and returned byte
// for byte; nothing here parses them.
//
// Every function takes the open connection and runs while its caller holds the `Db` lock for the whole
// call. read_plugin_kv_rows and replace_plugin_kv_rows open no transaction (the plugin update journal
// runs them inside its own); snapshot_plugin_kv reads in one "BEGIN DEFERRED" transaction and
// restore_plugin_kv_snapshot writes in one "BEGIN IMMEDIATE" transaction, so they must not run inside one.
// Failures are thrown as CommandError (database errors through map_db_error).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/sqlite.h"
#include "db/kv_entry_rules.h"
#include "db/query.h"
#include "plugin_data/plugin_data_snapshot.h"

namespace qm::plugin_data {

inline constexpr std::string_view kPluginKvKeyPrefix = "quire-mark-plugin.";
inline constexpr std::string_view kPluginSchemaKeyPrefix = db::kPluginSchemaKeyPrefix;

// The rows of a plugin's named values, by key; ?1 is the plugin's key prefix.
inline constexpr std::string_view kPluginKvRowsSql =
    "SELECT key, value_json FROM app_kv WHERE substr(key, 1, length(?1))=?1 ORDER BY key";

struct PluginKvKeys {
  std::string prefix;      // "quire-mark-plugin." + id + "."
  std::string schema_key;  // "quire-mark-plugin-host.schema." + id
};

// The keys of a plugin id; "plugin/invalid-argument" "invalid plugin data owner" for an id outside the
// plugin id rule.
PluginKvKeys plugin_kv_keys(std::string_view plugin_id);

// One row of kPluginKvRowsSql: the key with the prefix's bytes cut from its start, and value_json.
std::pair<std::string, std::string> map_plugin_kv_row(const db::Row& row, std::string_view prefix);

// The plugin's named values, documents and schema row, read in the caller's transaction (if any).
PluginDataSnapshot read_plugin_kv_rows(sql::Connection& conn, std::string_view plugin_id);

// read_plugin_kv_rows in a "BEGIN DEFERRED" transaction of its own: one consistent state.
PluginDataSnapshot snapshot_plugin_kv(sql::Connection& conn, std::string_view plugin_id);

// Replaces every named value, the schema row and every document of the plugin with the snapshot's, in
// the caller's transaction; each inserted row gets the current time as updated_at. A snapshot of another
// plugin is "plugin/invalid-argument" "rollback baseline belongs to another plugin" and writes nothing.
// The first failing statement ends it; the caller rolls back what it wrote.
void replace_plugin_kv_rows(sql::Connection& conn, std::string_view plugin_id, const PluginDataSnapshot& snapshot);

// replace_plugin_kv_rows in a "BEGIN IMMEDIATE" transaction of its own: all or nothing.
void restore_plugin_kv_snapshot(sql::Connection& conn, std::string_view plugin_id, const PluginDataSnapshot& snapshot);

}  // namespace qm::plugin_data
