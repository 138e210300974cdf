#include "metadata/natural_name_order.h"

#include <algorithm>
#include <limits>

#include "core/ascii.h"
#include "core/utf8.h"

namespace qm::metadata {
namespace {

constexpr char32_t kReplacementCharacter = U'\uFFFD';

char32_t fold_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

}  // namespace

std::pair<std::uint64_t, std::size_t> digit_run_value(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  while (pos < text.size() && is_ascii_digit(text[pos])) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    value = value > kMax / 10 ? kMax : value * 10;
    value = value > kMax - digit ? kMax : value + digit;
    ++pos;
  }
  return {value, pos};
}

std::strong_ordering natural_name_order(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (true) {
    const bool a_done = i >= a.size(), b_done = j >= b.size();
    if (a_done && b_done) return std::strong_ordering::equal;
    if (a_done) return std::strong_ordering::less;
    if (b_done) return std::strong_ordering::greater;
    if (is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
      const auto [va, next_a] = digit_run_value(a, i);
      const auto [vb, next_b] = digit_run_value(b, j);
      if (va != vb) return va <=> vb;
      i = next_a;
      j = next_b;
      continue;
    }
    const std::size_t from_a = i, from_b = j;
    const char32_t ca = fold_ascii(decode_utf8_at(a, i));
    const char32_t cb = fold_ascii(decode_utf8_at(b, j));
    if (ca != cb) return ca <=> cb;
    // Bytes that are not UTF-8 all read as U+FFFD; they decide by their own bytes, so that two names that
    // differ only there are not taken for one (a stable sort would otherwise leave them in archive order).
    if (ca == kReplacementCharacter) {
      const auto order = std::lexicographical_compare_three_way(
          a.begin() + from_a, a.begin() + i, b.begin() + from_b, b.begin() + j,
          [](char x, char y) { return static_cast<unsigned char>(x) <=> static_cast<unsigned char>(y); });
      if (order != 0) return order;
    }
  }
}

}  // namespace qm::metadata
