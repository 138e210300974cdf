#include "secrets/secret_rows.h"

#include <openssl/crypto.h>

#include "core/command_error.h"
#include "core/transaction.h"
#include "db/query.h"
#include "secrets/credential_publications.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_keys.h"
#include "settings/kv_store.h"

namespace qm::secrets {

void store_secret_row(sql::Connection& conn, std::string_view name, const std::optional<std::string>& sealed,
                      bool roam, const std::optional<nlohmann::json>& source) {
  std::string key(kSecretKeyPrefix);
  key += name;
  sql::in_immediate_transaction(conn, [&] {
    if (!roam && restored_credential_is_published(conn, name))
      throw CommandError::ui_superseded("Credential has a pending local publication");
    const settings::KvWrite write{key, sealed};
    settings::put_app_kv(conn, std::span(&write, 1));
    if (roam && is_ai_api_key_name(name)) record_restored_credential_publication(conn, name, source);
  });
}

std::vector<std::string> list_secret_keys(sql::Connection& conn, std::string_view prefix) {
  std::string pattern(kSecretKeyPrefix);
  pattern += prefix;
  // substr/length compare the leading characters exactly: no LIKE, so neither case nor a "%" or "_" in
  // the prefix widens the match. The range start lets the primary key index find the first row.
  sql::Statement st = db::prepare_statement(
      conn, "SELECT key FROM app_kv WHERE key >= ?1 AND substr(key, 1, length(?1)) = ?1 ORDER BY key");
  std::vector<std::string> names;
  for (std::string& key : db::query_rows(st, {pattern}, [](const db::Row& row) { return row.text(0); })) {
    if (auto name = strip_secret_key_prefix(std::move(key))) names.push_back(std::move(*name));
  }
  return names;
}

std::uint64_t open_every_stored_secret(sql::Connection& conn, const std::filesystem::path& key_dir,
                                       const std::function<void(std::string_view slot)>& before_each,
                                       bool name_slot) {
  sql::Statement rows = db::prepare_statement(
      conn,
      "SELECT value_json,substr(key,length('quire-mark-secret:')+1) FROM app_kv WHERE "
      "substr(key,1,length('quire-mark-secret:'))='quire-mark-secret:'");
  std::uint64_t opened = 0;
  while (rows.step()) {
    const db::Row row(rows);
    const std::string slot = row.text(1);
    if (before_each) before_each(slot);
    std::string plaintext;
    try {
      plaintext = decrypt_secret_with_key_file(key_dir, row.text(0));
    } catch (CommandError& e) {
      if (name_slot) throw naming_item(std::move(e), slot);
      throw;
    }
    // The spare capacity too: what a shorter plaintext left of a longer buffer is secret as well.
    plaintext.resize(plaintext.capacity());
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ++opened;
  }
  return opened;
}

}  // namespace qm::secrets
