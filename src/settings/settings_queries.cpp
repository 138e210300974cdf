/*
 * Answers single-key lookups in app_kv. The text reads hand their SQL and key to value_json_row
 * and get an empty optional when no row matches, while the size read prepares a statement of its
 * own and needs the row to exist.
 */
#include "settings/settings_queries.h"

#include "db/query.h"

namespace qm::settings {

// Kept in the connection's statement cache: commits look settings up once per setting they touch.
std::optional<std::string> value_json_row(sql::Connection& conn, std::string_view sql, std::string_view key) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, sql);
  return db::query_row_optional(*st, {key}, [](const db::Row& row) { return row.text(0); });
}

std::optional<std::string> query_app_kv_value(sql::Connection& conn, std::string_view key) {
  return value_json_row(conn, "SELECT value_json FROM app_kv WHERE key=?1", key);
}

std::optional<std::string> query_window_placement_json(sql::Connection& conn) {
  return value_json_row(conn, "SELECT value_json FROM app_kv WHERE key = ?1", kWindowPlacementKey);
}

std::optional<std::string> query_general_settings_json(sql::Connection& conn) {
  return value_json_row(conn, "SELECT value_json FROM app_kv WHERE key = ?1", kGeneralSettingsKey);
}

std::optional<std::string> query_app_kv_value_for_theme(sql::Connection& conn, std::string_view key) {
  return value_json_row(conn, "SELECT value_json FROM app_kv WHERE key = ?1", key);
}

AppKvValueSize query_app_kv_value_size(sql::Connection& conn, std::string_view key) {
  // The cast to BLOB makes length() count bytes, where on text it would count characters: "é" in
  // UTF-8 measures 2, not 1. A 16-byte value comes back with its text; at 17 bytes the second
  // column is NULL, so small_value stays empty and the long text is not fetched.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT length(CAST(value_json AS BLOB)), CASE WHEN length(CAST(value_json AS BLOB))<=16 THEN value_json "
      "ELSE NULL END FROM app_kv WHERE key=?1");
  return db::query_row(st, {key}, [](const db::Row& row) { return AppKvValueSize{row.integer(0), row.optional_text(1)}; });
}

}  // namespace qm::settings
