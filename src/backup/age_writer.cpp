#include "backup/age_writer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <utility>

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

// Runs a step of the key setup, a failure of which is answered as "internal" "archive encryption setup
// failed: " and the step's own text.
template <typename Step>
auto in_setup(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const CommandError& e) {
    throw CommandError::internal("archive encryption setup failed: " + e.message);
  }
}

// The file key sealed under the key scrypt derives from the passphrase: the body of the recipient stanza.
std::array<std::uint8_t, kWrappedFileKeySize> wrap_file_key(std::span<const std::uint8_t, kFileKeySize> file_key,
                                                            std::string_view passphrase,
                                                            std::span<const std::uint8_t, kScryptSaltSize> salt,
                                                            const AgeWriteOptions& options) {
  WipedKey<kAeadKeySize> wrap_key;
  wrap_key.bytes = options.scrypt(passphrase, salt, options.work_factor);
  std::array<std::uint8_t, kWrappedFileKeySize> wrapped{};
  ChaChaPoly(wrap_key.bytes).seal(std::array<std::uint8_t, kAeadNonceSize>{}, file_key, wrapped.data());
  return wrapped;
}

// The whole header for one scrypt recipient, its MAC and the payload nonce after it. Its size depends
// only on the work factor.
std::string scrypt_header(std::span<const std::uint8_t, kFileKeySize> file_key,
                          std::span<const std::uint8_t, kScryptSaltSize> salt, int work_factor,
                          std::span<const std::uint8_t, kWrappedFileKeySize> wrapped,
                          std::span<const std::uint8_t, kPayloadNonceSize> nonce) {
  std::string header;
  header += kAgeVersionLine;
  header += '\n';
  header += kAgeStanzaPrefix;
  header += kScryptStanzaType;
  header += ' ';
  header += base64_unpadded_encode(salt);
  header += ' ';
  header += std::to_string(work_factor);
  header += '\n';
  append_stanza_body(header, wrapped);
  header += kAgeMacPrefix;

  WipedKey<kAeadKeySize> mac_key;
  mac_key.bytes = hkdf_sha256(file_key, {}, kHeaderKeyInfo);
  const auto mac = hmac_sha256(mac_key.bytes, as_bytes(header));
  header += ' ';
  header += base64_unpadded_encode(mac);
  header += '\n';
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return header;
}

}  // namespace

std::array<std::uint8_t, kAeadNonceSize> stream_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

AgeEncryptor::AgeEncryptor(ByteSink& out, const AgeWriteOptions& options)
    : out_(out), options_(options), chunk_(kEncryptedChunkSize) {
  random_bytes(file_key_.bytes);
  random_bytes(salt_);
  random_bytes(nonce_);
  in_setup([&] {
    WipedKey<kAeadKeySize> payload_key;
    payload_key.bytes = hkdf_sha256(file_key_.bytes, nonce_, kPayloadKeyInfo);
    aead_ = std::make_unique<ChaChaPoly>(payload_key.bytes);
  });
}

AgeEncryptor::AgeEncryptor(ByteSink& out, std::string_view passphrase, const AgeWriteOptions& options)
    : AgeEncryptor(out, options) {
  const std::string header = in_setup([&] {
    wrapped_ = wrap_file_key(file_key_.bytes, passphrase, salt_, options_);
    return scrypt_header(file_key_.bytes, salt_, options_.work_factor, wrapped_, nonce_);
  });
  out_.write(as_bytes(header));
}

AgeEncryptor::AgeEncryptor(ByteSink& out, Passphrase passphrase, const AgeWriteOptions& options, HeaderLater)
    : AgeEncryptor(out, options) {
  const std::size_t header_size =
      in_setup([&] { return scrypt_header(file_key_.bytes, salt_, options_.work_factor, wrapped_, nonce_).size(); });
  // The passphrase moves to the thread, which wipes it once scrypt is done with it.
  header_thread_ = std::thread([this, passphrase = std::move(passphrase)]() mutable {
    try {
      in_setup([&] { wrapped_ = wrap_file_key(file_key_.bytes, passphrase.view(), salt_, options_); });
    } catch (...) {
      header_failure_ = std::current_exception();
    }
    passphrase.wipe();
    header_done_.store(true, std::memory_order_release);
  });
  const std::vector<std::uint8_t> placeholder(header_size, 0);
  out_.write(placeholder);
}

AgeEncryptor::~AgeEncryptor() {
  if (header_thread_.joinable()) header_thread_.join();
  OPENSSL_cleanse(chunk_.data(), chunk_.size());
  OPENSSL_cleanse(wrapped_.data(), wrapped_.size());
}

void AgeEncryptor::check_header() const {
  if (header_done_.load(std::memory_order_acquire) && header_failure_) std::rethrow_exception(header_failure_);
}

std::string AgeEncryptor::take_header() {
  if (!header_thread_.joinable()) throw CommandError::internal("age header taken twice or never deferred");
  header_thread_.join();
  if (header_failure_) std::rethrow_exception(std::exchange(header_failure_, nullptr));
  return in_setup([&] { return scrypt_header(file_key_.bytes, salt_, options_.work_factor, wrapped_, nonce_); });
}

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
