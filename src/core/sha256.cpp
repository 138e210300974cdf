/*
 * Hashes bytes with SHA-256 in an OpenSSL context that each object owns. Text input is passed on
 * to the byte overload of update, hex output is built from finish(), and the one-shot functions
 * chain the same calls on a temporary.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

#include "core/hex.h"

namespace qm {

namespace {
EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// The implementation is looked up once: an implicit lookup at every start costs more than hashing a
// short row, and row digests start two hashes per row.
const EVP_MD* sha256_md() {
  // Never freed, and a failed fetch is kept too: the constructor then throws each time.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = sha256_md();
  if (!ctx_ || md == nullptr || EVP_DigestInit_ex(as_ctx(ctx_), md, nullptr) != 1)
    throw std::runtime_error("SHA-256 initialisation failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

// The source is left with a null context, which its destructor can free harmlessly.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test, self-assignment would free the very context it is about to keep.
  if (this != &other) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer; skipping it leaves the hash unchanged.
  if (!bytes.empty() && EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
  return *this;
}

Sha256& Sha256::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("SHA-256 finalisation failed");
  return out;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return Sha256().update(bytes).finish(); }

std::string sha256_hex(std::string_view text) { return Sha256().update(text).finish_hex(); }

}  // namespace qm
