#include "json/number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qm::json {

namespace {

constexpr std::array<double, 16> kPowersOfTen = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The shortest round-trip digits of a positive finite double, without trailing zeros, and the decimal
// exponent of the first digit.
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// Most doubles an application writes are short decimals (0.25, 1023.75, 3.1). When a * 10^k rounds to a
// whole m below 10^15 and m / 10^k reads back as a, the decimal m * 10^-k holds at most 15 significant
// digits; two such decimals lie further apart than the span of doubles that read back as a, so it is the
// one shortest form, and std::to_chars would find the same digits. Both factors are exact doubles and the
// division is correctly rounded, so the test is the reader's own rounding.
bool exact_short_decimal(double a, ShortestDigits& out) {
  for (int k = 0; k < static_cast<int>(kPowersOfTen.size()); ++k) {
    const double scaled = a * kPowersOfTen[k];
    if (scaled >= 1e15) return false;
    const auto m = static_cast<std::uint64_t>(scaled);
    if (static_cast<double>(m) != scaled || m == 0) continue;
    if (static_cast<double>(m) / kPowersOfTen[k] != a) continue;
    const auto res = std::to_chars(out.digits, out.digits + sizeof out.digits, m);
    int n = static_cast<int>(res.ptr - out.digits);
    out.exponent = n - 1 - k;
    while (n > 1 && out.digits[n - 1] == '0') --n;
    out.count = n;
    return true;
  }
  return false;
}

ShortestDigits shortest_digits(double a) {
  ShortestDigits out;
  if (exact_short_decimal(a, out)) return out;
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+20" or "5e-324".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool negative = *p == '-';
  int exponent = 0;
  for (++p; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  out.exponent = negative ? -exponent : exponent;
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;  // to_chars never pads, but be exact
  return out;
}

char* put(char* p, const char* s, int n) {
  std::memcpy(p, s, static_cast<std::size_t>(n));
  return p + n;
}

char* put_zeros(char* p, int n) {
  std::memset(p, '0', static_cast<std::size_t>(n));
  return p + n;
}

}  // namespace

char* write_double(char* p, double value) {
  if (!std::isfinite(value)) return put(p, "null", 4);
  if (std::signbit(value)) *p++ = '-';
  if (value == 0) return put(p, "0.0", 3);
  const ShortestDigits d = shortest_digits(std::fabs(value));
  const int exp = d.exponent;
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      p = put(p, "0.", 2);
      p = put_zeros(p, -exp - 1);
      return put(p, d.digits, d.count);
    }
    if (d.count > exp + 1) {
      p = put(p, d.digits, exp + 1);
      *p++ = '.';
      return put(p, d.digits + exp + 1, d.count - exp - 1);
    }
    p = put(p, d.digits, d.count);
    p = put_zeros(p, exp + 1 - d.count);
    return put(p, ".0", 2);
  }
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    p = put(p, d.digits + 1, d.count - 1);
  }
  *p++ = 'e';
  *p++ = exp < 0 ? '-' : '+';
  return std::to_chars(p, p + 3, exp < 0 ? -exp : exp).ptr;
}

void append_double(std::string& out, double value) {
  char buf[kMaxDoubleChars];
  out.append(buf, write_double(buf, value));
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string format_double_for_message(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_double(value);
}

void append_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace qm::json
