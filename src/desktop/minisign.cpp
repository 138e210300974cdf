/*
 * Turns minisign key and signature text into fixed-size byte arrays and checks a message against
 * them. The parsers cut the text into trimmed views, decode the Base64 lines and test exact
 * lengths before they index or copy. A caller parses the key and the signature first, then hands
 * both to verify_minisign with the message bytes. Verification returns no value: coming back
 * without an exception is the sign of success.
 */
#include "desktop/minisign.h"

#include <sodium.h>

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/base64.h"

namespace qm::desktop {
namespace {

void ensure_sodium() {
  // The static runs sodium_init once, even when several threads arrive together, and keeps its
  // result. That is negative only on failure, so after a failure each later call throws again.
  static const int ready = sodium_init();
  if (ready < 0) throw MinisignError("the signature library failed to initialise");
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  // The entries are views into the caller's buffer, which must outlive them. Blank lines inside
  // the text stay and count towards the callers' line checks: "a\r\n\nb\n" gives "a", "", "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(trim_line(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  // The test comes before the decrement, so the unsigned index runs from 7 down to 0 without
  // wrapping. Bytes 01 02 … 08 print as 0807060504030201.
  for (std::size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

MinisignPublicKey parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) throw MinisignError("the public key is not in the minisign format");
  const auto raw = base64_decode(lines[0]);
  // 42 bytes are a 2-byte algorithm tag, 8 of key id and 32 of key. Testing the length first keeps
  // the tag reads in range and makes the copies below fill their arrays exactly.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    throw MinisignError("the public key is not a minisign Ed25519 key");
  }
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

MinisignPublicKey decode_updater_public_key(std::string_view base64_file) {
  const auto file = base64_decode(trim_line(base64_file));
  if (!file) throw MinisignError("the public key is not valid Base64");
  // The view points into `file`, which lives until the parser has copied the bytes into its
  // result.
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

MinisignSignature parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    throw MinisignError("the signature is not in the minisign format");
  }
  const auto sig = base64_decode(lines[1]);
  // 74 bytes are the 2-byte tag, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    throw MinisignError("the signature is not a minisign Ed25519 signature");
  }
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) throw MinisignError("the signature's trusted comment signature is malformed");
  MinisignSignature out;
  out.prehashed = (*sig)[1] == 'D';
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

void verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::span<const std::uint8_t> message) {
  ensure_sodium();
  // Neither signature check covers the key id. Comparing it first only lets a wrong key be
  // reported as such, not as a damaged package.
  if (key.key_id != signature.key_id) {
    throw MinisignError(fmt::format("the signature was made with key {}, not with the update key {}",
                                    minisign_key_id_text(signature.key_id), minisign_key_id_text(key.key_id)));
  }
  int rc;
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data());
  }
  if (rc != 0) throw MinisignError("the package does not match its signature");
  // The global signature covers the signature and the trusted comment, so neither can be swapped.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  // The order is part of the format: the 64 signature bytes, then the comment without its prefix.
  // A 10-character comment gives 74 bytes to verify.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    throw MinisignError("the signature's trusted comment does not verify");
  }
}

}  // namespace qm::desktop
