#include "secrets/secret_store.h"

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/write_gate.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "secrets/secret_queries.h"
#include "secrets/secret_rows.h"

namespace qm::secrets {

std::optional<std::string> read_secret(db::Db& db, const std::filesystem::path& data_dir, std::string_view name) {
  // Called inside other bodies, with no call of its own: it takes `Db` for the row read alone.
  const auto sealed = db.with([&](sql::Connection& conn) { return query_secret_value_json(conn, name); });
  if (!sealed) return std::nullopt;
  return open_stored_secret(data_dir, *sealed);
}

void write_secret(db::Db& db, const std::filesystem::path& data_dir, std::string_view name, std::string_view value,
                  bool roam, const std::optional<nlohmann::json>& source) {
  // The key file may be created here, before the row is written: a closed write gate refuses first.
  db.with([](sql::Connection& conn) { db::check_write_gate(conn); });
  std::optional<std::string> sealed;
  {
    const SecretCipher cipher = load_or_create_secret_key(data_dir);
    sealed = encrypt_secret(cipher, value);
  }
  // Called inside other bodies, with no call of its own: the key file is read before `Db` is taken.
  db.with([&](sql::Connection& conn) { store_secret_row(conn, name, sealed, roam, source); });
}

}  // namespace qm::secrets
