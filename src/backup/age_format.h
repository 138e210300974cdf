// The age v1 file format as the backup archive uses it: one passphrase ("scrypt") recipient, the STREAM
// payload in 64 KiB chunks. The one place of its constants, shared by the writer and the reader.
//
// File layout:
//   age-encryption.org/v1\n
//   -> scrypt <salt, Base64> <work factor>\n
//   <wrapped file key, Base64 in lines of 64 columns, the last one shorter>\n
//   --- <header MAC, Base64>\n
//   <payload nonce, 16 bytes><chunks>
// Base64 is the standard alphabet, canonical and unpadded. The wrapped file key is the 16-byte file key
// sealed by ChaCha20-Poly1305 under scrypt(passphrase, label + salt) and a zero nonce. The MAC is
// HMAC-SHA256 over the header up to and including "---", keyed by HKDF-SHA256(file key, "header"). Each
// chunk is sealed under HKDF-SHA256(file key, salt = payload nonce, "payload") with the nonce
// "11-byte big-endian counter + last flag".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace qm::backup {

inline constexpr std::string_view kAgeVersionLine = "age-encryption.org/v1";
inline constexpr std::string_view kAgeStanzaPrefix = "-> ";
inline constexpr std::string_view kAgeMacPrefix = "---";
inline constexpr std::string_view kScryptStanzaType = "scrypt";
// scrypt's salt is this label followed by the stanza's random bytes.
inline constexpr std::string_view kScryptSaltLabel = "age-encryption.org/v1/scrypt";
inline constexpr std::string_view kHeaderKeyInfo = "header";
inline constexpr std::string_view kPayloadKeyInfo = "payload";

// log2 of scrypt's cost N: the writer's, and the most the reader will spend (N = 262,144 takes 256 MiB).
inline constexpr int kScryptWorkFactor = 18;
inline constexpr int kMaxScryptWorkFactor = 18;
inline constexpr std::uint32_t kScryptR = 8;
inline constexpr std::uint32_t kScryptP = 1;

inline constexpr std::size_t kFileKeySize = 16;
inline constexpr std::size_t kScryptSaltSize = 16;
inline constexpr std::size_t kPayloadNonceSize = 16;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kHeaderMacSize = 32;
inline constexpr std::size_t kWrappedFileKeySize = kFileKeySize + kAeadTagSize;
inline constexpr std::size_t kStanzaColumns = 64;

inline constexpr std::size_t kChunkSize = 65536;
inline constexpr std::size_t kEncryptedChunkSize = kChunkSize + kAeadTagSize;

// The bounded source reader's ceilings: the header (with the payload nonce) lies within the first
// 65,536 bytes; the whole file is below 0x8080000000 bytes (512 GiB of members, 2 GiB for the rest).
inline constexpr std::uint64_t kAgeHeaderLimit = 0x10000;
inline constexpr std::uint64_t kArchiveSourceLimit = 0x8080000000;

using AeadKey = std::array<std::uint8_t, kAeadKeySize>;

// The passphrase key derivation: scrypt(passphrase, salt = label + `salt`, N = 2^work_factor, r = 8,
// p = 1) into 32 bytes. One function, so that tests can count (or replace) its calls.
using ScryptFunction = std::function<AeadKey(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                             int work_factor)>;
// The real derivation (age_scrypt.cpp); throws "internal" when it cannot run (no memory for its table).
AeadKey age_scrypt(std::string_view passphrase, std::span<const std::uint8_t> salt, int work_factor);
// scrypt with r = 8, p = 1 and a 32-byte output for any salt and N (a power of two): the core of the
// above, open to tests that compare it with another implementation.
AeadKey scrypt_sha256(std::string_view passphrase, std::span<const std::uint8_t> salt, std::uint64_t n);

}  // namespace qm::backup
