/*
 * Parses signed decimal text digit by digit, checking the range before each step.
 */
#include "core/decimal_text.h"

#include <limits>

namespace qm {

std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so the smallest value fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Both tests run before the arithmetic, so nothing overflows. At acc = -922337203685477580 a
    // digit 8 still fits and gives the minimum, while 9 is refused.
    if (acc < kMin / 10 || acc * 10 < kMin + d) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

}  // namespace qm
