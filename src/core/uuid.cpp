/*
 * Converts UUIDs between 16 bytes and text, and makes random ones by setting the version and
 * variant bits on random bytes. The length of the input alone selects which accepted form is
 * tried, and one digit reader serves them all.
 */
#include "core/uuid.h"

#include "core/hex.h"
#include "core/random.h"

namespace qm {

namespace {

// Expects exactly 36 characters when `hyphenated`, else 32; it does not check the length itself.
std::optional<UuidBytes> parse_digits(std::string_view s, bool hyphenated) {
  UuidBytes out{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // `i` counts bytes, not digits: hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12
    // digits.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_digit_value(s[pos]), lo = hex_digit_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}
}  // namespace

std::string format_uuid(const UuidBytes& b) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kLowerHexDigits[b[i] >> 4];
    out += kLowerHexDigits[b[i] & 0xF];
  }
  return out;
}

std::string new_uuid_v4() {
  UuidBytes b{};
  random_bytes(b);
  // The low four bits stay random: 0xFF becomes 0x4F.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return format_uuid(b);
}

std::optional<UuidBytes> parse_uuid(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == 32) return parse_digits(s, false);
  if (s.size() == 36) return parse_digits(s, true);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return parse_digits(s.substr(1, 36), true);
  if (s.size() == 45 && s.starts_with(kUrn)) return parse_digits(s.substr(kUrn.size()), true);
  return std::nullopt;
}

}  // namespace qm
