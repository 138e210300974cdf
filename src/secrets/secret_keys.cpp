/*
 * Turns a stored key back into the secret's name by cutting off the leading prefix.
 */
#include "secrets/secret_keys.h"

namespace qm::secrets {

std::optional<std::string> strip_secret_key_prefix(std::string key) {
  if (key.size() < kSecretKeyPrefix.size() || !key.starts_with(kSecretKeyPrefix)) return std::nullopt;
  key.erase(0, kSecretKeyPrefix.size());
  return key;
}

}  // namespace qm::secrets
