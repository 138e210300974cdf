// The error kinds of the secret store and of the credential publications, made with new_app_error:
// "secrets/unavailable" (a key or a sealed value that cannot be used), "ui/superseded" (a local change
// that yields to a pending publication) and "backup/incomplete" (a publication or queued name that is
// not well formed). Plain values; any thread.
#pragma once

#include <string_view>

#include "core/command_error.h"

namespace qm::secrets {

inline constexpr std::string_view kSecretsUnavailableCode = "secrets/unavailable";
inline constexpr std::string_view kSupersededCode = "ui/superseded";
inline constexpr std::string_view kBackupIncompleteCode = "backup/incomplete";

inline CommandError secrets_unavailable(std::string_view message) {
  return new_app_error(kSecretsUnavailableCode, message);
}
inline CommandError superseded(std::string_view message) { return new_app_error(kSupersededCode, message); }
inline CommandError backup_incomplete(std::string_view message) {
  return new_app_error(kBackupIncompleteCode, message);
}

}  // namespace qm::secrets
