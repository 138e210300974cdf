#include "backup/age_writer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "core/base64.h"
#include "core/command_error.h"
#include "core/random.h"

namespace qm::backup {
namespace {

void append_stanza_body(std::string& header, std::span<const std::uint8_t> body) {
  const std::string text = base64_unpadded_encode(body);
  // Full lines of 64 columns, then a shorter last line (empty when the text fills its lines exactly).
  std::size_t at = 0;
  for (; text.size() - at >= kStanzaColumns; at += kStanzaColumns) {
    header.append(text, at, kStanzaColumns);
    header += '\n';
  }
  header.append(text, at);
  header += '\n';
}

}  // namespace

std::array<std::uint8_t, kAeadNonceSize> stream_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

AgeEncryptor::AgeEncryptor(ByteSink& out, std::string_view passphrase, const AgeWriteOptions& options)
    : out_(out), chunk_(kEncryptedChunkSize) {
  WipedKey<kFileKeySize> file_key;
  std::array<std::uint8_t, kScryptSaltSize> salt{};
  std::array<std::uint8_t, kPayloadNonceSize> nonce{};
  random_bytes(file_key.bytes);
  random_bytes(salt);
  random_bytes(nonce);

  std::string header;
  try {
    WipedKey<kAeadKeySize> wrap_key;
    wrap_key.bytes = options.scrypt(passphrase, salt, options.work_factor);
    std::array<std::uint8_t, kWrappedFileKeySize> wrapped{};
    ChaChaPoly(wrap_key.bytes).seal(std::array<std::uint8_t, kAeadNonceSize>{}, file_key.bytes, wrapped.data());

    header += kAgeVersionLine;
    header += '\n';
    header += kAgeStanzaPrefix;
    header += kScryptStanzaType;
    header += ' ';
    header += base64_unpadded_encode(salt);
    header += ' ';
    header += std::to_string(options.work_factor);
    header += '\n';
    append_stanza_body(header, wrapped);
    header += kAgeMacPrefix;

    WipedKey<kAeadKeySize> mac_key;
    mac_key.bytes = hkdf_sha256(file_key.bytes, {}, kHeaderKeyInfo);
    const auto mac = hmac_sha256(mac_key.bytes, as_bytes(header));
    header += ' ';
    header += base64_unpadded_encode(mac);
    header += '\n';
    header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

    WipedKey<kAeadKeySize> payload_key;
    payload_key.bytes = hkdf_sha256(file_key.bytes, nonce, kPayloadKeyInfo);
    aead_ = std::make_unique<ChaChaPoly>(payload_key.bytes);
  } catch (const CommandError& e) {
    throw CommandError::internal("archive encryption setup failed: " + e.message);
  }
  out_.write(as_bytes(header));
}

AgeEncryptor::~AgeEncryptor() { OPENSSL_cleanse(chunk_.data(), chunk_.size()); }

void AgeEncryptor::seal_chunk(bool last) {
  aead_->seal(stream_nonce(counter_, last), std::span(chunk_.data(), filled_), chunk_.data());
  out_.write(std::span(chunk_.data(), filled_ + kAeadTagSize));
  ++counter_;
  filled_ = 0;
}

void AgeEncryptor::write(std::span<const std::uint8_t> bytes) {
  if (finished_) throw CommandError::internal("age payload written after its last chunk");
  while (!bytes.empty()) {
    // A full chunk is sealed only when more bytes follow: the last chunk may be a full one.
    if (filled_ == kChunkSize) seal_chunk(false);
    const std::size_t n = std::min(bytes.size(), kChunkSize - filled_);
    std::copy_n(bytes.data(), n, chunk_.data() + filled_);
    filled_ += n;
    bytes = bytes.subspan(n);
  }
}

void AgeEncryptor::finish() {
  if (finished_) return;
  finished_ = true;
  seal_chunk(true);
}

}  // namespace qm::backup
