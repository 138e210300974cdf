// AgeEncryptor: the age v1 writer of the backup archive. It writes the header for one passphrase
// recipient on construction, then takes the payload as a sink and seals it in 64 KiB chunks; finish()
// seals the last chunk. A payload of exactly a multiple of 64 KiB ends with a full chunk flagged last; an
// empty payload is one empty last chunk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "backup/age_crypto.h"
#include "backup/age_format.h"
#include "backup/byte_stream.h"

namespace qm::backup {

struct AgeWriteOptions {
  int work_factor = kScryptWorkFactor;
  ScryptFunction scrypt = age_scrypt;
};

class AgeEncryptor final : public ByteSink {
 public:
  // Draws the file key, salt and payload nonce, derives the keys and writes the header to `out`. A
  // failure of the key setup is "internal" "archive encryption setup failed: " and OpenSSL's text.
  AgeEncryptor(ByteSink& out, std::string_view passphrase, const AgeWriteOptions& options = {});
  ~AgeEncryptor() override;
  AgeEncryptor(const AgeEncryptor&) = delete;
  AgeEncryptor& operator=(const AgeEncryptor&) = delete;

  void write(std::span<const std::uint8_t> bytes) override;
  // Seals and writes the last chunk. Nothing may be written after it.
  void finish();

 private:
  void seal_chunk(bool last);

  ByteSink& out_;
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
