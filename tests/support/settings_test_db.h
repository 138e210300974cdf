// A real settings database for the store tests: open_database over a temporary data directory, with
// small helpers that read app_kv and synced_preferences directly.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/query.h"
#include "support/test_support.h"

namespace qm::testing_support {

// Member order matters: `dir` must exist before the database is opened in it, and `conn` refers
// into `opened`. Destruction runs in reverse, so the database goes before its folder.
class SettingsDb : public ::testing::Test {
 protected:
  TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  // Every app_kv row, key -> value_json.
  std::map<std::string, std::string> kv_rows() {
    sql::Statement st = db::prepare_statement(conn, "SELECT key, value_json FROM app_kv");
    std::map<std::string, std::string> out;
    for (auto& [k, v] : db::query_rows(st, {}, [](const db::Row& r) {
           return std::pair(r.text(0), r.text(1));
         }))
      out.emplace(std::move(k), std::move(v));
    return out;
  }
  // Gives nullopt when the key has no row.
  std::optional<std::string> updated_at(const std::string& key) {
    sql::Statement st = db::prepare_statement(conn, "SELECT updated_at FROM app_kv WHERE key = ?1");
    return db::query_row_optional(st, {key}, [](const db::Row& r) { return r.text(0); });
  }
  // Replaces an existing row with the same key and stores `value` as given, without checking that
  // it is JSON. The fixed old default for `updated` lets a test see whether a later write changed
  // the timestamp.
  void put_raw(const std::string& key, const std::string& value, const std::string& updated = "2000-01-01T00:00:00.000Z") {
    sql::Statement st = db::prepare_statement(
        conn, "INSERT OR REPLACE INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, ?3)");
    db::execute(st, {key, value, updated});
  }
  // A plain INSERT, unlike put_raw(), so it does not replace a row. The 'now' is stored as that
  // literal text, not as a time.
  void put_synced(const std::string& key, const std::string& value) {
    sql::Statement st = db::prepare_statement(
        conn, "INSERT INTO synced_preferences (key, value_json, updated_at) VALUES (?1, ?2, 'now')");
    db::execute(st, {key, value});
  }
  void queue_publication(const std::string& slot) {
    sql::Statement st = db::prepare_statement(conn, "INSERT INTO restored_credential_publications (slot, created_at) VALUES (?1, 'now')");
    db::execute(st, {slot});
  }
};

}  // namespace qm::testing_support
