// The sealed form of one secret: Base64 (standard alphabet, "=" padding, canonical only) of a fresh
// 12-byte nonce, the AES-256-GCM ciphertext of the UTF-8 text and its 16-byte tag, with empty associated
// data: 28 bytes more than the text. Sealing under the live key, opening a stored text, and the two
// operations the backup and the restore use on keys other than the live one.
//
// Pure apart from the key files they read (secret_key_file.h) and the system's random bytes; safe from
// any thread. Callers hold no `Db` lock while these touch a key file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_key_file.h"

namespace qm::secrets {

// Seals the text under the key with a new nonce. A text beyond the cipher's limit fails with
// "internal" "failed to encrypt secret".
std::string encrypt_secret(const SecretCipher& cipher, std::string_view plaintext);

// The bytes of a stored sealed text: "internal" "stored secret is not valid base64" or "internal"
// "stored secret is truncated" (fewer than 12 bytes). Reads no key.
std::vector<std::uint8_t> parse_sealed_secret(std::string_view sealed);

// Opens parsed bytes: "secrets/unavailable" "failed to decrypt secret (wrong or missing key file)" when
// the tag does not verify (a rest shorter than the tag included); "internal" "decrypted secret is not
// UTF-8".
std::string open_sealed_secret(const SecretCipher& cipher, std::span<const std::uint8_t> sealed);

// A stored text opened with the live key of `data_dir`: parsed first (so a malformed text never reads
// or creates a key file), then the key loaded or created, then opened.
std::string open_stored_secret(const std::filesystem::path& data_dir, std::string_view sealed);

// A stored text opened with the key file of any directory (a backup's working directory too); never
// creates a key. Errors of read_existing_secret_key, then those of parsing and opening.
std::string decrypt_secret_with_key_file(const std::filesystem::path& dir, std::string_view sealed);

// Seals under a key the caller holds: "secrets/unavailable" "invalid prepared credential key" unless it
// is 32 bytes.
std::string encrypt_with_prepared_key(std::span<const std::uint8_t> key, std::string_view plaintext);

// Seals and opens many texts under one key: each direction's cipher context is keyed once, and every
// text then only sets its nonce, where encrypt_secret and open_sealed_secret set up the cipher and its
// key schedule anew for each text. The sealed forms, the texts and the failures are theirs. The key's
// bytes are copied into the contexts, which are wiped when this goes; one thread at a time.
class PreparedSecretCipher {
 public:
  explicit PreparedSecretCipher(const SecretCipher& cipher);
  ~PreparedSecretCipher();
  PreparedSecretCipher(const PreparedSecretCipher&) = delete;
  PreparedSecretCipher& operator=(const PreparedSecretCipher&) = delete;

  std::string seal(std::string_view plaintext);
  std::string open(std::span<const std::uint8_t> sealed);

 private:
  void* seal_ctx_;
  void* open_ctx_;
};

}  // namespace qm::secrets
