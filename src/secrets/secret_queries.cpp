/*
 * Reads the secret store's tables, each query with its own fixed SQL text and the caller's values
 * passed as bound parameters. Lookups by key hand back the stored JSON text still sealed, so
 * opening it is left to the caller. Nothing here starts a transaction: a caller that needs two
 * answers to agree must run both queries inside its own.
 */
#include "secrets/secret_queries.h"

#include "core/command_error.h"
#include "db/query.h"
#include "secrets/secret_keys.h"
#include "settings/settings_queries.h"

namespace qm::secrets {

using settings::value_json_row;

std::optional<std::string> query_secret_value_json(sql::Connection& conn, std::string_view name) {
  std::string key(kSecretKeyPrefix);
  key += name;
  return value_json_row(conn, "SELECT value_json FROM app_kv WHERE key = ?1", key);
}

std::optional<std::string> query_synced_preference_json(sql::Connection& conn, std::string_view table,
                                                        std::string_view key) {
  // The table is chosen from two fixed statements, never spliced into SQL text.
  if (table == "app_kv") return value_json_row(conn, "SELECT value_json FROM app_kv WHERE key=?1", key);
  if (table == "synced_preferences")
    return value_json_row(conn, "SELECT value_json FROM synced_preferences WHERE key=?1", key);
  throw internal_error("invalid credential table");
}

std::int64_t query_secret_row_count(sql::Connection& conn) {
  // An aggregate yields one row even over an empty table, so a store without secrets gives 0, not
  // a missing row.
  sql::Statement st = db::prepare_statement(
      conn, "SELECT count(*) FROM app_kv WHERE substr(key,1,length('quire-mark-secret:'))='quire-mark-secret:'");
  return db::query_row(st, {}, [](const db::Row& row) { return row.integer(0); });
}

bool query_credential_publication_exists(sql::Connection& conn, std::string_view slot) {
  sql::Statement st =
      db::prepare_statement(conn, "SELECT EXISTS(SELECT 1 FROM restored_credential_publications WHERE slot=?1)");
  return db::query_row(st, {slot}, [](const db::Row& row) { return row.boolean(0); });
}

std::optional<std::string> query_credential_publication_source(sql::Connection& conn, std::string_view slot) {
  // Two kinds of nothing are kept apart: a queued slot with a NULL source gives nullopt, while a
  // slot without a row makes query_row fail.
  sql::Statement st = db::prepare_statement(conn, "SELECT source_json FROM restored_credential_publications WHERE slot=?1");
  return db::query_row(st, {slot}, [](const db::Row& row) { return row.optional_text(0); });
}

std::vector<std::string> list_ai_secret_names(sql::Connection& conn, bool only_unpublished) {
  // The prefix is 18 characters long, so the name starts at 19: 'quire-mark-secret:ai-api-key-x'
  // gives 'ai-api-key-x', and its roaming copy is looked up as 'secret:ai-api-key-x'. With ?1 = 0
  // the OR already holds and roaming copies play no part.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT substr(key,19) FROM app_kv WHERE substr(key,1,18)='quire-mark-secret:' AND "
      "substr(key,19,10)='ai-api-key' AND (?1=0 OR NOT EXISTS (SELECT 1 FROM synced_preferences p WHERE "
      "p.key='secret:'||substr(app_kv.key,19)))");
  return db::query_rows(st, {only_unpublished}, [](const db::Row& row) { return row.text(0); });
}

std::vector<std::string> list_credential_publication_slots(sql::Connection& conn) {
  // Slots past the hundredth appear only once earlier ones have left the queue.
  sql::Statement st = db::prepare_statement(conn, "SELECT slot FROM restored_credential_publications ORDER BY slot LIMIT 100");
  return db::query_rows(st, {}, [](const db::Row& row) { return row.text(0); });
}

}  // namespace qm::secrets
