/*
 * Seals and opens secrets with AES-256-GCM through two helpers, seal_with and open_with. The
 * one-shot functions hand them a fresh context together with the key, while PreparedSecretCipher
 * hands them a context keyed earlier and a null cipher, so that only the nonce is set. Opening
 * takes decoded bytes, so a stored text goes through parse_sealed_secret first.
 */
#include "secrets/sealed_secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "core/base64.h"
#include "core/command_error.h"
#include "core/random.h"
#include "core/utf8.h"

namespace qm::secrets {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw internal_error("failed to allocate the cipher");
  return ctx;
}

CommandError decrypt_failed() {
  return CommandError::secrets_unavailable("failed to decrypt secret (wrong or missing key file)");
}

// Seals with a context whose cipher and key are set, or, with `cipher`, sets them along with the nonce.
std::string seal_with(EVP_CIPHER_CTX* ctx, const SecretCipher* cipher, std::string_view plaintext) {
  const auto fail = [] { return internal_error("failed to encrypt secret"); };
  // OpenSSL takes lengths as int. Subtracting the 28 extra bytes keeps the whole sealed form
  // within that range too.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kNonceBytes - kTagBytes) throw fail();
  // A 5-byte text gives 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  random_bytes(std::span(out).first(kNonceBytes));
  int len = 0;
  const auto text = as_bytes(plaintext);
  // Null arguments keep the cipher and key the context already has. GCM adds no padding, so the
  // update must return the full length and the final step nothing; the tag can be fetched only
  // after that final step.
  if (EVP_EncryptInit_ex(ctx, cipher ? EVP_aes_256_gcm() : nullptr, nullptr, cipher ? cipher->key().data() : nullptr,
                         out.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data() + kNonceBytes, &len, text.data(), static_cast<int>(text.size())) != 1 ||
      static_cast<std::size_t>(len) != text.size() ||
      EVP_EncryptFinal_ex(ctx, out.data() + kNonceBytes + text.size(), &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + text.size()) != 1)
    throw fail();
  return base64_encode(out);
}

std::string open_with(EVP_CIPHER_CTX* ctx, const SecretCipher* cipher, std::span<const std::uint8_t> sealed) {
  // The lower bound keeps the body length from wrapping below zero. Exactly 28 bytes is a sealed
  // empty text.
  if (sealed.size() < kNonceBytes + kTagBytes || sealed.size() > static_cast<std::size_t>(INT_MAX))
    throw decrypt_failed();
  const auto nonce = sealed.first(kNonceBytes);
  const auto body = sealed.subspan(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::vector<std::uint8_t> tag(sealed.end() - kTagBytes, sealed.end());
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  // The tag must be set before the final step, which is where it is verified. Until then the
  // decrypted bytes are unproven, so a failure wipes them and returns none.
  if (EVP_DecryptInit_ex(ctx, cipher ? EVP_aes_256_gcm() : nullptr, nullptr, cipher ? cipher->key().data() : nullptr,
                         nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx, out, &len, body.data(), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, out + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw decrypt_failed();
  }
  // The tag has verified by now, so the key was right and the fault lies in the text: hence an
  // internal error, not the wrong-key one.
  if (!is_valid_utf8(plain)) throw internal_error("decrypted secret is not UTF-8");
  return plain;
}

// A context keyed for one direction, the nonce left to each text.
EVP_CIPHER_CTX* keyed_ctx(const SecretCipher& cipher, bool encrypt) {
  CipherCtx ctx = new_ctx();
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher.key().data(), nullptr, encrypt ? 1 : 0) != 1)
    throw internal_error(encrypt ? "failed to encrypt secret" : "failed to prepare the secret cipher");
  // Until here the context is freed if keying throws; from here the caller owns it and must free
  // it.
  return ctx.release();
}

}  // namespace

std::string encrypt_secret(const SecretCipher& cipher, std::string_view plaintext) {
  CipherCtx ctx = new_ctx();
  return seal_with(ctx.get(), &cipher, plaintext);
}

std::vector<std::uint8_t> parse_sealed_secret(std::string_view sealed) {
  auto bytes = base64_decode(sealed);
  if (!bytes) throw internal_error("stored secret is not valid base64");
  // Only the nonce is required here. A text of 12 to 27 bytes passes and is refused by open_with
  // as a failed decryption.
  if (bytes->size() < kNonceBytes) throw internal_error("stored secret is truncated");
  return std::move(*bytes);
}

std::string open_sealed_secret(const SecretCipher& cipher, std::span<const std::uint8_t> sealed) {
  CipherCtx ctx = new_ctx();
  return open_with(ctx.get(), &cipher, sealed);
}

std::string open_stored_secret(const std::filesystem::path& data_dir, std::string_view sealed) {
  const auto bytes = parse_sealed_secret(sealed);
  const SecretCipher cipher = load_or_create_secret_key(data_dir);
  return open_sealed_secret(cipher, bytes);
}

std::string decrypt_secret_with_key_file(const std::filesystem::path& dir, std::string_view sealed) {
  // The key is read before the text is parsed, the reverse of open_stored_secret, so a key file
  // error comes first when both are bad.
  const SecretCipher cipher = read_existing_secret_key(dir);
  return open_sealed_secret(cipher, parse_sealed_secret(sealed));
}

std::string encrypt_with_prepared_key(std::span<const std::uint8_t> key, std::string_view plaintext) {
  // Taking the first 32 bytes as a fixed-size span is undefined for a shorter one, so the size is
  // checked first.
  if (key.size() != kSecretKeyBytes) throw CommandError::secrets_unavailable("invalid prepared credential key");
  const SecretCipher cipher(key.first<kSecretKeyBytes>());
  return encrypt_secret(cipher, plaintext);
}

PreparedSecretCipher::PreparedSecretCipher(const SecretCipher& cipher) : seal_ctx_(keyed_ctx(cipher, true)) {
  // A destructor does not run when its constructor throws, so the first context has to be freed by
  // hand if the second cannot be made.
  try {
    open_ctx_ = keyed_ctx(cipher, false);
  } catch (...) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(seal_ctx_));
    throw;
  }
}

// Freeing a context wipes its key schedule.
PreparedSecretCipher::~PreparedSecretCipher() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(seal_ctx_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(open_ctx_));
}

std::string PreparedSecretCipher::seal(std::string_view plaintext) {
  // The null cipher leaves the key schedule in place. The call still changes the context, so two
  // seals must not overlap.
  return seal_with(static_cast<EVP_CIPHER_CTX*>(seal_ctx_), nullptr, plaintext);
}

std::string PreparedSecretCipher::open(std::span<const std::uint8_t> sealed) {
  return open_with(static_cast<EVP_CIPHER_CTX*>(open_ctx_), nullptr, sealed);
}

}  // namespace qm::secrets
