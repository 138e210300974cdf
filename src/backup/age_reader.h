// AgeDecryptor: the age v1 reader of the backup archive, a source of the decrypted payload.
//
// Construction reads the header through the bounded source (at its 65,536-byte header ceiling), requires
// exactly one stanza and of the passphrase kind, raises the ceiling to the archive limit, checks the work
// factor, derives the key (the one scrypt call), unwraps the file key and checks the header MAC. Reads
// then authenticate whole chunks; the end of the file must coincide with the chunk flagged last.
//
// Every failure is thrown in the form the archive reader answers with:
// - "backup/invalid-archive" "backup must use a passphrase recipient": not exactly one "scrypt" stanza;
// - "backup/invalid-archive" "scrypt work factor N exceeds the supported ceiling 18" (before any scrypt);
// - "backup/invalid-archive" "encrypted backup exceeds limit": from the bounded source, unchanged;
// - "backup/unlock-failed" "archive authentication failed: …": a malformed header, a wrong passphrase, a
//   MAC mismatch, a chunk that fails authentication, an empty last chunk after data, a file cut short or
//   going on after its last chunk;
// - file-system errors of the source through map_io_error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/age_crypto.h"
#include "backup/age_format.h"
#include "backup/bounded_source_reader.h"

namespace qm::backup {

// One recipient stanza of a parsed header: its arguments (the first is its type) and decoded body.
struct AgeStanza {
  std::vector<std::string> args;
  std::vector<std::uint8_t> body;
};

// A parsed header: its stanzas, the bytes the MAC covers (through "---"), the MAC, the payload nonce and
// the bytes read past the nonce (the start of the payload).
struct AgeHeader {
  std::vector<AgeStanza> stanzas;
  std::string mac_input;
  std::array<std::uint8_t, kHeaderMacSize> mac{};
  std::array<std::uint8_t, kPayloadNonceSize> nonce{};
  std::vector<std::uint8_t> payload_start;
};

// Reads and parses the header and the payload nonce from `source`; no key is involved. Throws as above.
AgeHeader read_age_header(ByteSource& source);

class AgeDecryptor final : public ByteSource {
 public:
  // `source` has its ceiling at kAgeHeaderLimit; the decryptor raises it once the header is accepted.
  AgeDecryptor(BoundedSourceReader& source, std::string_view passphrase, const ScryptFunction& scrypt = age_scrypt);
  ~AgeDecryptor() override;
  AgeDecryptor(const AgeDecryptor&) = delete;
  AgeDecryptor& operator=(const AgeDecryptor&) = delete;

  // Decrypted payload bytes; 0 once the last chunk has been handed out and the file has ended with it.
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  void next_chunk();

  BoundedSourceReader& source_;
  std::unique_ptr<ChaChaPoly> aead_;
  std::vector<std::uint8_t> chunk_;  // kEncryptedChunkSize + 1: a sealed chunk and one byte of look-ahead
  std::size_t buffered_ = 0;         // sealed bytes in chunk_ not yet opened
  std::vector<std::uint8_t> plain_;  // kChunkSize: the opened plaintext of the current chunk
  std::size_t plain_at_ = 0, plain_end_ = 0;
  std::uint64_t counter_ = 0;
  bool last_seen_ = false;
};

}  // namespace qm::backup
