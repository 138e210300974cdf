#include "settings/preferences.h"

#include <string_view>

#include "json/encode.h"
#include "db/query.h"

namespace qm::settings {

std::vector<PreferenceEntry> load_synced_preferences(sql::Connection& conn) {
  // A credential restored from a backup hides its roaming copy until it is published; the key test
  // beside the slot test keeps a key that merely ends in a queued slot name visible.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT key, value_json FROM synced_preferences WHERE NOT EXISTS (SELECT 1 FROM "
      "restored_credential_publications r WHERE r.slot=substr(synced_preferences.key,8) AND "
      "synced_preferences.key='secret:'||r.slot) ORDER BY key");
  return db::query_rows(st, {}, [](const db::Row& row) { return PreferenceEntry{row.text(0), row.text(1)}; });
}

std::string encode_preference_entries_json(const std::vector<PreferenceEntry>& entries) {
  return json::encode_json_text(entries);
}

}  // namespace qm::settings