// AgeEncryptor: the age v1 writer of the backup archive. It writes the header for one passphrase
// recipient on construction, then takes the payload as a sink and seals it in 64 KiB chunks; finish()
// seals the last chunk. A payload of exactly a multiple of 64 KiB ends with a full chunk flagged last; an
// empty payload is one empty last chunk. Made with `header_later`, it leaves the header's bytes for its
// caller to write over once the payload is sealed: the payload's key does not depend on the passphrase,
// so the payload need not wait for the second of scrypt that only the header needs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backup/age_crypto.h"
#include "backup/age_format.h"
#include "backup/byte_stream.h"
#include "backup/passphrase.h"

namespace qm::backup {

struct AgeWriteOptions {
  int work_factor = kScryptWorkFactor;
  ScryptFunction scrypt = age_scrypt;
};

class AgeEncryptor final : public ByteSink {
 public:
  struct HeaderLater {};
  static constexpr HeaderLater header_later{};

  // Draws the file key, salt and payload nonce, derives the keys and writes the header to `out`. A
  // failure of the key setup is "internal" "archive encryption setup failed: " and OpenSSL's text.
  AgeEncryptor(ByteSink& out, std::string_view passphrase, const AgeWriteOptions& options = {});
  // The same, but the header's scrypt runs on a thread of its own and `out` first gets as many zero bytes
  // as the header will have; take_header() answers the header to write over them.
  AgeEncryptor(ByteSink& out, Passphrase passphrase, const AgeWriteOptions& options, HeaderLater);
  // Waits for a header still being made (a write given up early waits out its scrypt, up to about a
  // second, rather than leave a thread working on a dropped object).
  ~AgeEncryptor() override;
  AgeEncryptor(const AgeEncryptor&) = delete;
  AgeEncryptor& operator=(const AgeEncryptor&) = delete;

  void write(std::span<const std::uint8_t> bytes) override;
  // Seals and writes the last chunk. Nothing may be written after it.
  void finish();
  // Of an encryptor made with `header_later`: waits for the scrypt and answers the header, exactly as
  // long as the bytes held for it (a failure is the setup failure of the other constructor). Once only.
  std::string take_header();
  // Of an encryptor made with `header_later`: throws at once the failure of a header whose scrypt has
  // already failed, so that a write need not seal its whole payload before it learns; else nothing.
  void check_header() const;

 private:
  // The keys and the payload's cipher; no header yet.
  AgeEncryptor(ByteSink& out, const AgeWriteOptions& options);
  void seal_chunk(bool last);

  ByteSink& out_;
  AgeWriteOptions options_;
  WipedKey<kFileKeySize> file_key_;
  std::array<std::uint8_t, kScryptSaltSize> salt_{};
  std::array<std::uint8_t, kPayloadNonceSize> nonce_{};
  std::array<std::uint8_t, kWrappedFileKeySize> wrapped_{};
  std::exception_ptr header_failure_;  // set by the header's thread before header_done_
  std::atomic<bool> header_done_ = false;
  std::thread header_thread_;
  std::unique_ptr<ChaChaPoly> aead_;
  std::vector<std::uint8_t> chunk_;  // kEncryptedChunkSize: the plaintext, sealed in place
  std::size_t filled_ = 0;
  std::uint64_t counter_ = 0;
  bool finished_ = false;
};

// The 12-byte STREAM nonce of chunk `counter`: the counter as 11 bytes big-endian, then 1 for the last
// chunk and 0 for the others.
std::array<std::uint8_t, kAeadNonceSize> stream_nonce(std::uint64_t counter, bool last);

}  // namespace qm::backup
