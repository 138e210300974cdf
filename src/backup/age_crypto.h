// The primitives of the age layer over OpenSSL 3: HKDF-SHA256, HMAC-SHA256 and a reusable
// ChaCha20-Poly1305 context. Keys pass through spans; whoever holds one wipes it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "backup/age_format.h"

namespace qm::backup {

// OPENSSL_cleanse: zeros that the compiler may not leave out.
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;

// Key bytes that are overwritten with zeros when they go out of scope.
template <std::size_t N>
struct WipedKey {
  std::array<std::uint8_t, N> bytes{};
  WipedKey() = default;
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  ~WipedKey() { wipe_bytes(bytes); }
};

// HKDF-SHA256 of `key` with `salt` (empty for none) and `info` into 32 bytes.
AeadKey hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info);
std::array<std::uint8_t, kHeaderMacSize> hmac_sha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data);
// Constant-time comparison of two spans of equal length.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// ChaCha20-Poly1305 (RFC 8439) without associated data; the key is set once, the nonce per message.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(std::span<const std::uint8_t, kAeadKeySize> key);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // `out` holds plain.size() + 16 bytes: the ciphertext, then the tag. `out` may be `plain`'s memory.
  void seal(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> plain,
            std::uint8_t* out);
  // `sealed` is ciphertext and tag (at least 16 bytes); `out` receives sealed.size() - 16 bytes (it may be
  // `sealed`'s memory). False when the tag does not authenticate; `out` then holds nothing of use.
  [[nodiscard]] bool open(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> sealed,
                          std::uint8_t* out);

 private:
  void* ctx_;  // EVP_CIPHER_CTX*
};

}  // namespace qm::backup
