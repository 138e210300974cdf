// The key of the secret store: 32 raw bytes in "secret.key" of a data directory, made on first need
// through "key.tmp" (mode 0600, flushed, renamed, the directory flushed) and never rotated. The key is
// read from the file on every use and held only for one sealing or opening, in a SecretCipher that
// wipes it when it goes.
//
// Safe from any thread: one process-wide key lock serialises every load and creation of a key file.
// Call it on the blocking pool, never under the `Db` lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/file_system.h"

namespace qm::secrets {

inline constexpr std::size_t kSecretKeyBytes = 32;
inline constexpr std::string_view kSecretKeyFileName = "secret.key";
inline constexpr std::string_view kSecretKeyTempName = "key.tmp";
// The log target of the secret store: its key file and its credential publications.
inline constexpr std::string_view kSecretsTarget = "quire_mark_desktop_lib::storage::secrets";

// An AES-256-GCM key held in memory; the bytes are overwritten with zeros on destruction.
class SecretCipher {
 public:
  explicit SecretCipher(std::span<const std::uint8_t, kSecretKeyBytes> key);
  ~SecretCipher();
  // A move leaves the source holding zeros.
  SecretCipher(SecretCipher&& other) noexcept;
  SecretCipher(const SecretCipher&) = delete;
  SecretCipher& operator=(const SecretCipher&) = delete;
  SecretCipher& operator=(SecretCipher&&) = delete;

  std::span<const std::uint8_t, kSecretKeyBytes> key() const { return key_; }

 private:
  std::array<std::uint8_t, kSecretKeyBytes> key_;
};

// The key of `data_dir`, made when "secret.key" is missing. A key file of another length is moved aside
// to "secret.key.invalid-<unix ms>" (logged at warn) and a new key made, so the secrets it sealed are
// not lost without trace. Failures: "secrets/unavailable" "existing secret key: …" when the file exists
// but cannot be read (it is left alone); the mapped file error with the context "key file" (creating or
// writing "key.tmp"), "key file sync" (its flush or the directory's) or "key file rename"; the key lock
// poisoned: "secrets/unavailable" "secret store: secret key lock poisoned". A leftover "key.tmp" is
// removed first, never reused. Every file call but the open of an existing key goes through `fs` (the real file system unless a test fails one).
SecretCipher load_or_create_secret_key(const std::filesystem::path& data_dir, FileSystem& fs = posix_file_system());

// The key of "secret.key" in `dir`, never created: any read failure, a missing file included, is
// "secrets/unavailable" "existing secret key: …"; a file of another length "secrets/unavailable"
// "existing secret key has invalid length". The read (not the open) goes through `fs`.
SecretCipher read_existing_secret_key(const std::filesystem::path& dir, FileSystem& fs = posix_file_system());

}  // namespace qm::secrets
