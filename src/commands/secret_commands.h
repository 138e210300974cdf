// The secret store and restored-credential commands: secret_get, secret_set, secret_delete and
// secret_keys (main window only, each on its own blocking task), and restored_credentials_pending,
// restored_credentials_publish and restored_credentials_enqueue_current (storage executor, `Db` held for
// the whole call). Also the two secret bodies that other commands share (the local API keeps its
// credentials in the store): they lock `Db` only for the row and touch the key file outside the lock.
// Handlers run on the task runtime; the bodies on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "commands/command_fwd.h"

namespace qm::commands {

// The plaintext of the stored secret `name`, absent without a row (the key file is then not touched).
// Locks `Db` to read the row, then loads or creates the key and opens the value.
std::optional<std::string> read_secret(shell::App& app, std::string_view name);
// Seals `value` under the key (made when missing), then locks `Db` and stores it (store_secret_row).
void write_secret(shell::App& app, std::string_view name, std::string_view value, bool roam,
                  const std::optional<nlohmann::json>& source);

shell::Reply secret_get(commands::CommandCall& call);
shell::Reply secret_set(commands::CommandCall& call);
shell::Reply secret_delete(commands::CommandCall& call);
shell::Reply secret_keys(commands::CommandCall& call);
shell::Reply restored_credentials_pending(commands::CommandCall& call);
shell::Reply restored_credentials_publish(commands::CommandCall& call);
shell::Reply restored_credentials_enqueue_current(commands::CommandCall& call);

}  // namespace qm::commands
