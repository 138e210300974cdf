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
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The standard alphabet without padding (age headers): the decoder refuses "=" and non-canonical tails.
std::string base64_unpadded_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_unpadded_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qm
