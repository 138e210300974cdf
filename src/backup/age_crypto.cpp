/*
 * Wraps OpenSSL's EVP and HMAC calls so that a library failure becomes an internal CommandError
 * carrying OpenSSL's own error text, while a tag that does not match is an ordinary false from
 * open(). The key derivation and MAC functions keep no state between calls. ChaChaPoly holds one
 * cipher context, keyed in its constructor, which seal() and open() both re-initialise with a
 * direction and nonce, so calls on one object must not overlap.
 */
#include "backup/age_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "core/command_error.h"

namespace qm::backup {
namespace {

std::string openssl_error_text() {
  // Takes the oldest queued error, then drops the rest, so a later failure cannot report a
  // leftover from this one.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

[[noreturn]] void throw_crypto(std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += openssl_error_text();
  throw CommandError::internal(std::move(msg));
}

struct KdfCtx {
  EVP_KDF_CTX* ctx = nullptr;
  explicit KdfCtx(const char* name) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    if (kdf) ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go at once; freeing
    // null does nothing.
    EVP_KDF_free(kdf);
    if (!ctx) throw_crypto(name);
  }
  ~KdfCtx() { EVP_KDF_CTX_free(ctx); }  // frees and wipes the secrets it was given
};

// OpenSSL's parameter builders take non-const pointers to data they only read.
void* mutable_bytes(const void* p) { return const_cast<void*>(p); }

}  // namespace

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept { OPENSSL_cleanse(bytes.data(), bytes.size()); }

AeadKey hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info) {
  KdfCtx kdf("HKDF");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; without a salt only four entries are
  // used.
  OSSL_PARAM params[5];
  std::size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_bytes(key.data()), key.size());
  // With the salt left out, HKDF falls back to a block of zero bytes (RFC 5869); the header MAC
  // key is derived this way.
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_bytes(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_bytes(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  AeadKey out{};
  if (EVP_KDF_derive(kdf.ctx, out.data(), out.size(), params) != 1) throw_crypto("HKDF");
  return out;
}

std::array<std::uint8_t, kHeaderMacSize> hmac_sha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kHeaderMacSize> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
      len != out.size())
    throw_crypto("HMAC-SHA256");
  return out;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The size test must come first, as CRYPTO_memcmp reads a.size() bytes from both spans.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ChaChaPoly::ChaChaPoly(std::span<const std::uint8_t, kAeadKeySize> key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) throw_crypto("ChaCha20-Poly1305");
  // Initialised for encryption; open() switches the direction per call, keeping the key.
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1) != 1) {
    // A constructor that throws never reaches its destructor, so the context is freed by hand
    // here.
    EVP_CIPHER_CTX_free(ctx);
    throw_crypto("ChaCha20-Poly1305");
  }
  ctx_ = ctx;
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void ChaChaPoly::seal(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> plain,
                      std::uint8_t* out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  int len = 0, tail = 0;
  // Null cipher and key keep those already set; only the nonce changes, and it must never repeat
  // for two messages under one key. The tag lands right behind the ciphertext: 65,536 plain bytes
  // put it at offset 65,536.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      EVP_CipherUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plain.size()) != 1)
    throw_crypto("ChaCha20-Poly1305 seal");
}

bool ChaChaPoly::open(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> sealed,
                      std::uint8_t* out) {
  // Keeps the subtraction below from wrapping around; exactly 16 bytes pass and mean an empty
  // message.
  if (sealed.size() < kAeadTagSize) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  const std::size_t body = sealed.size() - kAeadTagSize;
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  int len = 0, tail = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      EVP_CipherUpdate(ctx, out, &len, sealed.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) != 1)
    throw_crypto("ChaCha20-Poly1305 open");
  // The tag is checked only here, after the update has already written plaintext to `out`, so a
  // caller must not use those bytes before seeing true.
  const bool ok = EVP_CipherFinal_ex(ctx, out + len, &tail) == 1;
  // A mismatch may leave an entry in the error queue, which a later throw_crypto would otherwise
  // report as its own cause.
  ERR_clear_error();
  return ok;
}

}  // namespace qm::backup
