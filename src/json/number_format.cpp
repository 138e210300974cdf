#include "json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace qm::json {

namespace {

// Most doubles an application stores are short decimals (12.5, 0.25, 1999.0). When some decimal of at
// most 15 significant digits with at most kMaxFractionDigits after the point reads back as `value` (the
// division below rounds m / 10^k exactly as reading the text does), that decimal is the shortest spelling
// of `value`, since two decimals of 15 digits or fewer never read as the same double. Such a value lies
// in 1e-5 .. 1e15, the plain form's range, so it is written as "int.fraction" here without the general
// search for the shortest digits. Answers false, writing nothing, for any other value.
constexpr int kMaxFractionDigits = 5;
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5};
constexpr double kFifteenDigits = 1e15;

bool append_short_decimal(std::string& out, double magnitude) {
  if (!(magnitude < kFifteenDigits)) return false;
  for (int k = 0; k <= kMaxFractionDigits; ++k) {
    const double scaled = magnitude * kPowersOfTen[k];
    if (!(scaled < kFifteenDigits)) return false;
    // The nearest integer (any integer would do: the test that follows is what vouches for it).
    const auto digits = static_cast<std::uint64_t>(scaled + 0.5);
    if (digits == 0 || static_cast<double>(digits) / kPowersOfTen[k] != magnitude) continue;
    const auto scale = static_cast<std::uint64_t>(kPowersOfTen[k]);
    append_uint(out, digits / scale);
    // The fraction's k digits, leading zeros kept and trailing ones dropped ("12.0", "0.05", "2.5").
    char fraction[kMaxFractionDigits + 1] = {'0'};
    int n = k;
    for (std::uint64_t f = digits % scale, i = static_cast<std::uint64_t>(k); i > 0; --i, f /= 10)
      fraction[i - 1] = static_cast<char>('0' + f % 10);
    while (n > 1 && fraction[n - 1] == '0') --n;
    out += '.';
    out.append(fraction, static_cast<std::size_t>(n == 0 ? 1 : n));
    return true;
  }
  return false;
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  if (append_short_decimal(out, std::fabs(value))) return;
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+20" or "5e-324".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  char digits[24];
  int ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;  // to_chars never pads, but be exact

  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(ndigits));
    } else if (ndigits > exp + 1) {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits + exp + 1, static_cast<std::size_t>(ndigits - exp - 1));
    } else {
      out.append(digits, static_cast<std::size_t>(ndigits));
      out.append(static_cast<std::size_t>(exp + 1 - ndigits), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  if (ndigits > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(ndigits - 1));
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  append_int(out, exp < 0 ? -exp : exp);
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
