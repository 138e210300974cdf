#include "core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace qm {

namespace {

// The sequence at `pos` (below the text's end): its scalar value and length when it is well-formed, else
// U+FFFD and the length of its maximal ill-formed subpart (at least one byte, never past the end).
char32_t decode_sequence(std::string_view s, std::size_t pos, std::size_t& len, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  len = 1;
  valid = b0 < 0x80;
  if (valid) return b0;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  }
  char32_t cp = b0 & (0x3F >> need);
  while (len <= need && pos + len < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos + len]);
    const bool ok = len == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    cp = (cp << 6) | (c & 0x3F);
    ++len;
  }
  valid = need > 0 && len == need + 1;
  return valid ? cp : U'\uFFFD';
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, the bulk of most documents, are skipped 32 bytes at a time.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, sizeof w);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    // Then eight at a time, for the short texts of most columns.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    // An ASCII tail shorter than a word (most short column texts end in one) in one step too.
    if (n - i < 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + i, n - i);
      if ((w & 0x8080808080808080ULL) == 0) break;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    bool valid;
    decode_sequence(s, i, len, valid);
    if (!valid) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++units;  // every lead byte starts a code point
    if (c >= 0xF0) ++units;           // four-byte forms need a surrogate pair
  }
  return units;
}

bool is_bounded_text(std::string_view s, std::size_t max_units) {
  if (s.empty() || utf16_length(s) > max_units || !is_valid_utf8(s)) return false;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = decode_utf8_at(s, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool utf16_within(std::string_view s, std::size_t max_units) {
  return s.size() <= max_units || utf16_length(s) <= max_units;
}

bool is_nonblank_within(std::string_view s, std::size_t max_units) {
  return !trim_unicode_white_space(s).empty() && utf16_within(s, max_units);
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020: case 0x0085:
    case 0x00A0: case 0x1680: case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004:
    case 0x2005: case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

char32_t decode_utf8_at(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return U'\uFFFD';
  std::size_t len = 0;
  bool valid = false;
  const char32_t c = decode_sequence(s, pos, len, valid);
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  const std::optional<std::size_t> first_bad = first_invalid_utf8(bytes);
  if (!first_bad) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, *first_bad));
  for (std::size_t i = *first_bad; i < bytes.size();) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t c = decode_sequence(bytes, i, len, valid);
    if (valid) out.append(bytes.substr(i, len));
    else append_utf8(out, c);
    i += len;
  }
  return out;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_white_space(decode_utf8_at(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last character starts at most three continuation bytes back; it is white space only when the
    // sequence found there is well-formed and ends exactly at `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t after = start;
    if (!is_unicode_white_space(decode_utf8_at(s, after)) || after != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace qm
