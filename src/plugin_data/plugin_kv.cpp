/*
 * Collects a plugin's named values, schema text and documents into one snapshot and writes such a
 * snapshot back. Both directions start with plugin_kv_keys, which checks the id and builds the key
 * prefix and schema key that decide which rows belong to the plugin. The row functions do the
 * work, and the two snapshot functions run them inside a transaction.
 */
#include "plugin_data/plugin_kv.h"

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "plugin_data/plugin_documents.h"
#include "settings/kv_store.h"

namespace qm::plugin_data {

namespace {

// The plugin id rule: 1 to 64 bytes of a-z, 0-9 and '-', not beginning with '-'.
bool is_plugin_data_owner(std::string_view id) { return is_lower_hyphen_name(id, 64); }

}  // namespace

PluginKvKeys plugin_kv_keys(std::string_view plugin_id) {
  // Prefix matching depends on this check. An id cannot contain '.', so the prefix ending in '.'
  // for "notes" covers neither "notes2" nor some id like "notes.x".
  if (!is_plugin_data_owner(plugin_id)) throw CommandError::plugin_invalid_argument("invalid plugin data owner");
  PluginKvKeys keys;
  // Room for the closing dot as well: for "notes" that is 18 + 5 + 1 = 24 bytes.
  keys.prefix.reserve(kPluginKvKeyPrefix.size() + plugin_id.size() + 1);
  keys.prefix.append(kPluginKvKeyPrefix).append(plugin_id).push_back('.');
  keys.schema_key.append(kPluginSchemaKeyPrefix).append(plugin_id);
  return keys;
}

std::pair<std::string, std::string> map_plugin_kv_row(const db::Row& row, std::string_view prefix) {
  // With the prefix "quire-mark-plugin.notes." the key "quire-mark-plugin.notes.theme" becomes
  // "theme"; dots inside the name are kept.
  std::string key = row.text(0);
  // The statement selects only keys that begin with the prefix, and prefixes are ASCII, so SQLite's
  // character count and this byte cut agree.
  key.erase(0, prefix.size());
  return {std::move(key), row.text(1)};
}

PluginDataSnapshot read_plugin_kv_rows(sql::Connection& conn, std::string_view plugin_id) {
  const PluginKvKeys keys = plugin_kv_keys(plugin_id);
  PluginDataSnapshot snapshot;
  snapshot.plugin_id = std::string(plugin_id);
  {
    sql::Statement st = db::prepare_statement(conn, kPluginKvRowsSql);
    auto rows = db::query_rows(st, {keys.prefix},
                                    [&](const db::Row& r) { return map_plugin_kv_row(r, keys.prefix); });
    // Rows come in key order, which is name order: every key shares the prefix.
    for (auto& row : rows) snapshot.kv.emplace_hint(snapshot.kv.end(), std::move(row));
  }
  snapshot.documents = snapshot_plugin_documents(conn, plugin_id);
  // The schema key continues with "-host" where the prefix has a dot, so the prefix query above
  // does not return this row and it is read separately.
  snapshot.schema = settings::read_app_kv_value(conn, keys.schema_key);
  return snapshot;
}

PluginDataSnapshot snapshot_plugin_kv(sql::Connection& conn, std::string_view plugin_id) {
  return sql::in_deferred_transaction(conn, [&] { return read_plugin_kv_rows(conn, plugin_id); });
}

void replace_plugin_kv_rows(sql::Connection& conn, std::string_view plugin_id, const PluginDataSnapshot& snapshot) {
  const PluginKvKeys keys = plugin_kv_keys(plugin_id);
  // Checked before the first DELETE, so a mismatched snapshot leaves the stored data as it was.
  if (snapshot.plugin_id != plugin_id) {
    throw CommandError::plugin_invalid_argument("rollback baseline belongs to another plugin");
  }
  // Comparing with substr keeps the match exact, where LIKE would by default ignore the case of
  // ASCII letters. The schema row lies outside the prefix and needs its own condition.
  sql::Statement del =
      db::prepare_statement(conn, "DELETE FROM app_kv WHERE substr(key, 1, length(?1))=?1 OR key=?2");
  db::execute(del, {keys.prefix, keys.schema_key});
  sql::Statement ins = db::prepare_statement(
      conn, "INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
  std::string key = keys.prefix;
  for (const auto& [name, value] : snapshot.kv) {
    // Cuts the previous name off the shared buffer: after "quire-mark-plugin.notes.theme" it is
    // back to "quire-mark-plugin.notes." before the next name is added.
    key.resize(keys.prefix.size());
    key.append(name);
    db::execute(ins, {key, value});
  }
  // A snapshot without a schema leaves the plugin without a schema row, since the old one was
  // deleted above.
  if (snapshot.schema) db::execute(ins, {keys.schema_key, *snapshot.schema});
  replace_plugin_documents(conn, plugin_id, snapshot.documents);
}

void restore_plugin_kv_snapshot(sql::Connection& conn, std::string_view plugin_id, const PluginDataSnapshot& snapshot) {
  // An immediate transaction takes the write lock at its start, so a competing writer makes it
  // fail before any row is deleted.
  sql::in_immediate_transaction(conn, [&] { replace_plugin_kv_rows(conn, plugin_id, snapshot); });
}

}  // namespace qm::plugin_data
