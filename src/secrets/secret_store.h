// The secret store's reads and writes of one named secret: the sealed row under `Db` and the key file
// outside it. Callers that keep a credential in the store (the secret commands, the local API's
// connection settings) call these inside their own blocking body; neither has a call of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"

namespace qm::secrets {

// The plaintext of the stored secret `name`, absent without a row (the key file is then not touched).
// Locks `Db` to read the row, then loads or creates the key in `data_dir` and opens the value.
std::optional<std::string> read_secret(db::Db& db, const std::filesystem::path& data_dir, std::string_view name);
// Seals `value` under the key (made when missing), then locks `Db` and stores it (store_secret_row).
void write_secret(db::Db& db, const std::filesystem::path& data_dir, std::string_view name, std::string_view value,
                  bool roam, const std::optional<nlohmann::json>& source);

}  // namespace qm::secrets
