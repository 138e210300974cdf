#include "settings/kv_store.h"

#include "core/command_error.h"
#include "core/transaction.h"
#include "db/kv_entry_rules.h"
#include "db/query.h"
#include "settings/settings_queries.h"

namespace qm::settings {

std::optional<std::string> read_app_kv_value(sql::Connection& conn, std::string_view key) {
  return query_app_kv_value(conn, key);
}

std::map<std::string, std::string> read_all_app_kv(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT key, value_json FROM app_kv");
  std::map<std::string, std::string> rows;
  for (auto& [key, value] : db::query_rows(st, {}, [](const db::Row& row) { return std::pair(row.text(0), row.text(1)); }))
    rows.insert_or_assign(std::move(key), std::move(value));
  return rows;
}

namespace {

// The entries other readers take as they stand are held to their rules where they come in, so that no
// write leaves a library whose every backup the open refuses.
void check_kv_entry(std::string_view key, std::string_view value) {
  if (const std::optional<db::KvEntryFault> fault = db::kv_entry_fault(key, value)) {
    throw naming_item(CommandError::plugin_invalid_argument(fault->text), fault->item);
  }
}

}  // namespace

void check_app_kv_writes(std::span<const KvWrite> writes) {
  for (const KvWrite& write : writes)
    if (write.value) check_kv_entry(write.key, *write.value);
}

void check_app_kv_prefix_entries(std::string_view prefix, const KvEntryMap& entries) {
  std::string key;
  for (const auto& [name, value] : entries) {
    key.assign(prefix).append(name);
    check_kv_entry(key, value);
  }
}

void put_app_kv(sql::Connection& conn, std::span<const KvWrite> writes) {
  check_app_kv_writes(writes);
  // Each statement is prepared the first time a write needs it, so a list of deletes never prepares
  // the upsert and the first failing statement is always the one reported.
  std::optional<sql::Statement> remove;
  std::optional<sql::Statement> upsert;
  for (const KvWrite& write : writes) {
    if (!write.value) {
      if (!remove) remove.emplace(db::prepare_statement(conn, "DELETE FROM app_kv WHERE key = ?1"));
      db::execute(*remove, {write.key});
      continue;
    }
    if (!upsert) {
      upsert.emplace(db::prepare_statement(conn, R"(INSERT INTO app_kv (key, value_json, updated_at)
                 VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ','now'))
                 ON CONFLICT(key) DO UPDATE SET
                 value_json = excluded.value_json,
                 updated_at = excluded.updated_at)"));
    }
    db::execute(*upsert, {write.key, *write.value});
  }
}

void write_app_kv_batch(sql::Connection& conn, std::span<const KvWrite> writes) {
  sql::in_deferred_transaction(conn, [&] { put_app_kv(conn, writes); });
}

void write_window_placement_json(sql::Connection& conn, std::string_view text) {
  sql::Statement st = db::prepare_statement(
      conn,
      "INSERT INTO app_kv (key, value_json, updated_at)\n"
      "         VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ','now'))\n"
      "         ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = "
      "excluded.updated_at\n"
      "         WHERE app_kv.value_json IS NOT excluded.value_json");
  db::execute(st, {kWindowPlacementKey, text});
}

void replace_app_kv_prefix(sql::Connection& conn, std::string_view prefix, const KvEntryMap& entries) {
  check_app_kv_prefix_entries(prefix, entries);
  sql::in_deferred_transaction(conn, [&] {
    // substr/length compare the leading characters exactly: no LIKE or GLOB, so no wildcard in the
    // prefix can widen the match.
    sql::Statement remove = db::prepare_statement(conn, "DELETE FROM app_kv WHERE substr(key, 1, length(?1)) = ?1");
    db::execute(remove, {prefix});
    if (entries.empty()) return;
    // A plain insert: nothing under the prefix is left and the names are distinct, so no key collides.
    sql::Statement insert = db::prepare_statement(conn, R"(INSERT INTO app_kv (key, value_json, updated_at)
                 VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ','now')))");
    std::string key;
    for (const auto& [name, value] : entries) {
      key.assign(prefix);
      key += name;
      db::execute(insert, {key, value});
    }
  });
}

}  // namespace qm::settings