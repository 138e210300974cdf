// Lower-case hexadecimal text of bytes, and its strict inverse. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// The digits of hex_lower, and their upper-case spelling (percent escapes), indexed by a nibble.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
constexpr bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts an even number of hexadecimal digits of either case; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// True for exactly `digits` lower-case hexadecimal digits (a SHA-256 text is 64).
bool is_lower_hex(std::string_view text, std::size_t digits);
// True for exactly `digits` hexadecimal digits of either case.
bool is_hex(std::string_view text, std::size_t digits);

}  // namespace qm
