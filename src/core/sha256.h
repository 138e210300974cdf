// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface: one-shot and streaming.
// A Sha256 object is used by one thread at a time; the free functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> bytes);
  Sha256& update(std::string_view text);
  // Ends the hash; the object may not be updated again.
  Sha256Digest finish();
  // The digest as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX*
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// The digest text of a text: SHA-256 over its UTF-8 bytes, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace qm
