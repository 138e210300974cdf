// The two keys a restore holds besides the live one: the existing "secret.key" of a directory, read
// without ever being created, and a new random key for a library that has none yet (the restore seals
// the credentials it brings back under it and then installs it as the library's "secret.key").
//
// Both come back in a SecretCipher, which wipes the bytes when it goes. Safe from any thread; nothing is
// written.
#pragma once

#include <filesystem>
#include <optional>

#include "secrets/secret_key_file.h"

namespace qm::secrets {

// The 32 bytes of `dir`/"secret.key", or nothing when there is no such entry. The entry's own metadata
// is read without following a link: a link, a directory, anything not exactly 32 bytes long, or a read
// that does not give exactly 32 bytes is "secrets/unavailable" "backup credential cannot be opened with
// its owning key"; other file-system failures are the mapped file error. The read buffer is wiped on
// every path.
std::optional<SecretCipher> read_secret_key_file(const std::filesystem::path& dir);

// 32 bytes from the system's cryptographic random generator.
SecretCipher generate_random_key();

}  // namespace qm::secrets
