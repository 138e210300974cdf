// Minisign signatures: the public key and signature file formats and their verification (Ed25519 over
// the message for "Ed" signatures, over its BLAKE2b-512 hash for the prehashed "ED" ones, plus the
// global signature that binds the trusted comment). Used by the updater to test downloaded packages.
// Pure functions over libsodium; thread-safe. Every failure throws MinisignError with a plain reason.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::desktop {

class MinisignError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the message
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key file ("untrusted comment: …" line, then the Base64 key line) or the Base64 key line alone.
MinisignPublicKey parse_minisign_public_key(std::string_view text);
// The updater configuration's form: the public key file, Base64-encoded as a whole.
MinisignPublicKey decode_updater_public_key(std::string_view base64_file);

// A signature file: untrusted comment, signature line, trusted comment, global signature.
MinisignSignature parse_minisign_signature(std::string_view text);

// Verifies `message` against the signature and the key. Throws MinisignError when the key ids differ or
// either signature does not verify.
void verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::span<const std::uint8_t> message);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace qm::desktop
