#include "json/number_format.h"

#include <charconv>
#include <cmath>

namespace qm::json {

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
