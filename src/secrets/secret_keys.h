// The names under which the secret store keeps its rows: a stored secret is the `app_kv` row
// "quire-mark-secret:" + its name, and the roaming copy of a published credential the
// `synced_preferences` row "secret:" + its slot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::secrets {

inline constexpr std::string_view kSecretKeyPrefix = "quire-mark-secret:";
// The roaming copy of a credential is kept in synced_preferences under this prefix and the slot name.
inline constexpr std::string_view kRoamingSecretPrefix = "secret:";

// The secret's name for a key that begins with the prefix (empty when the key is the prefix alone).
std::optional<std::string> strip_secret_key_prefix(std::string key);

}  // namespace qm::secrets
