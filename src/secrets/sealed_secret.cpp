#include "secrets/sealed_secret.h"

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

}  // namespace

std::string encrypt_secret(const SecretCipher& cipher, std::string_view plaintext) {
  const auto fail = [] { return internal_error("failed to encrypt secret"); };
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kNonceBytes - kTagBytes) throw fail();
  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  random_bytes(std::span(out).first(kNonceBytes));
  CipherCtx ctx = new_ctx();
  int len = 0;
  const auto text = as_bytes(plaintext);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher.key().data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len, text.data(), static_cast<int>(text.size())) != 1 ||
      static_cast<std::size_t>(len) != text.size() ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + text.size(), &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + text.size()) != 1)
    throw fail();
  return base64_encode(out);
}

std::vector<std::uint8_t> parse_sealed_secret(std::string_view sealed) {
  auto bytes = base64_decode(sealed);
  if (!bytes) throw internal_error("stored secret is not valid base64");
  if (bytes->size() < kNonceBytes) throw internal_error("stored secret is truncated");
  return std::move(*bytes);
}

std::string open_sealed_secret(const SecretCipher& cipher, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes || sealed.size() > static_cast<std::size_t>(INT_MAX))
    throw decrypt_failed();
  const auto nonce = sealed.first(kNonceBytes);
  const auto body = sealed.subspan(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::vector<std::uint8_t> tag(sealed.end() - kTagBytes, sealed.end());
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx = new_ctx();
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher.key().data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, body.data(), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1)
    throw decrypt_failed();
  if (!is_valid_utf8(plain)) throw internal_error("decrypted secret is not UTF-8");
  return plain;
}

std::string open_stored_secret(const std::filesystem::path& data_dir, std::string_view sealed) {
  const auto bytes = parse_sealed_secret(sealed);
  const SecretCipher cipher = load_or_create_secret_key(data_dir);
  return open_sealed_secret(cipher, bytes);
}

std::string decrypt_secret_with_key_file(const std::filesystem::path& dir, std::string_view sealed) {
  const SecretCipher cipher = read_existing_secret_key(dir);
  return open_sealed_secret(cipher, parse_sealed_secret(sealed));
}

std::string encrypt_with_prepared_key(std::span<const std::uint8_t> key, std::string_view plaintext) {
  if (key.size() != kSecretKeyBytes) throw CommandError::secrets_unavailable("invalid prepared credential key");
  const SecretCipher cipher(key.first<kSecretKeyBytes>());
  return encrypt_secret(cipher, plaintext);
}

}  // namespace qm::secrets
