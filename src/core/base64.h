// Base64 in the three strict forms the system speaks: the standard alphabet with canonical "=" padding,
// the standard alphabet without padding, and the URL-safe alphabet without padding. Decoders refuse
// anything a canonical encoder would not write: wrong alphabet, bad or missing padding, whitespace, and
// non-zero bits in the last symbol.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// For a text that holds its Base64 among other text (a reply line, a script): the length of the standard
// encoding of `bytes` bytes, padding included, and the encoding written into `out`, which must be exactly
// that long (std::length_error otherwise). The symbols need no escaping in JSON or JavaScript strings.
std::size_t base64_encoded_size(std::size_t bytes);
void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// For a standard-alphabet text decoded piece by piece: the byte count the whole text decodes to, when
// its length and padding are canonical (nothing otherwise; the symbols are checked by the decoding),
// and the decoding of one piece into `out`, which must be exactly the piece's decoded size. A piece
// other than the last is a multiple of 4 symbols without padding, so a padding inside the whole text
// fails the piece it ends. False when the piece is no canonical Base64 (out's bytes are then unspecified).
std::optional<std::size_t> base64_decoded_size(std::string_view text);
bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out);
// Why base64_decode refused `text`, for an error message: the first fault in reading order, "Invalid
// symbol {byte}, offset {i}.", "Invalid padding" or "Invalid last symbol {byte}, offset {i}." (non-zero
// bits the last symbol may not carry). Call it only for a text the decoder refused.
std::string describe_base64_fault(std::string_view text);

// The standard alphabet without padding (age headers): the decoder refuses "=" and non-canonical tails.
std::string base64_unpadded_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_unpadded_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qm
