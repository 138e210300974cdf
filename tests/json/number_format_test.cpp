/*
 * Pins how numbers are spelled in JSON text. Finite doubles get the shortest digits that read back
 * to the same value, in plain notation for decimal exponents from -5 to 15 and in scientific
 * notation outside that range; plain whole numbers keep a .0 so that they stay apart from
 * integers. A table fixes known spellings, while two randomised tests compare format_double with
 * std::to_chars, first by digits and then by whole text through spelled_from_to_chars. Non-finite
 * values become null in JSON but get names in messages.
 */
#include "json/number_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qm::json {
namespace {

TEST(JsonNumberFormat, DoubleRule) {
  struct Case {
    const char* rule;
    double value;
    const char* text;
  };
  const Case cases[] = {
      {"zero keeps a fraction", 0.0, "0.0"},
      {"negative zero keeps its sign", -0.0, "-0.0"},
      {"whole number", 1.0, "1.0"},
      {"hundred padded", 100.0, "100.0"},
      {"digits past the point", 12.5, "12.5"},
      {"negative", -1.5, "-1.5"},
      {"shortest digits", 0.1, "0.1"},
      {"largest plain exponent", 1e15, "1000000000000000.0"},
      {"2^53", 9007199254740992.0, "9007199254740992.0"},
      {"just below 1e16", 9999999999999998.0, "9999999999999998.0"},
      {"first scientific exponent", 1e16, "1e+16"},
      {"smallest plain exponent", 1e-5, "0.00001"},
      {"plain with leading zeros", 0.00012, "0.00012"},
      {"first negative scientific", 1e-6, "1e-6"},
      {"scientific with fraction", 1.5e-7, "1.5e-7"},
      {"large scientific", 1.2345e20, "1.2345e+20"},
      {"seventeen digits", 1.2345678901234568e17, "1.2345678901234568e+17"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest finite", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest normal", std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {"five places", 0.00012, "0.00012"},
      {"six places", 0.000015, "0.000015"},
      {"fifteen digits", 123456789012345.0, "123456789012345.0"},
      {"sixteen digits", 123456789012345.6, "123456789012345.6"},
      {"a sum that is no short decimal", 0.1 + 0.2, "0.30000000000000004"},
      {"a third", 1.0 / 3, "0.3333333333333333"},
      {"short decimals near a tie", 2.675, "2.675"},
      {"short decimals near a tie", 1.005, "1.005"},
      {"NaN is null", std::nan(""), "null"},
      {"infinity is null", std::numeric_limits<double>::infinity(), "null"},
      {"negative infinity is null", -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.rule;
}

// Whatever the path a value takes, its text reads back as the same double and has the digits of the
// shortest round trip.
TEST(JsonNumberFormat, EveryValueGetsTheShortestDigitsThatReadBack) {
  // The fixed seed brings up the same values on every run, so a failure can be repeated.
  std::mt19937_64 gen(11);
  const double scales[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7};
  // Reduces a spelling to its significant digits so that plain and scientific forms can be
  // compared: 0.00012 and 1.2e-04 both give 12, and 100.0 gives 1.
  const auto digits_of = [](std::string_view text) {
    std::string d;
    for (char c : text) {
      if (c == 'e') break;
      if (c >= '0' && c <= '9') d += c;
    }
    // If the string holds nothing but zeros the search gives npos, and the min turns that into
    // erasing the whole string.
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    d.erase(d.find_last_not_of('0') + 1);
    return d;
  };
  for (int i = 0; i < 200000; ++i) {
    const double short_decimal = static_cast<double>((gen() % 2'000'000'000'000'000) >> (gen() % 50)) /
                                 scales[gen() % std::size(scales)];
    // Stepping to the neighbouring double usually turns a short decimal into one that needs 16 or
    // 17 digits: the double right above 0.3 is 0.30000000000000004.
    for (const double v : {short_decimal, -short_decimal, std::nextafter(short_decimal, 1e300),
                           std::nextafter(short_decimal, 0.0)}) {
      if (v == 0) continue;
      const std::string text = format_double(v);
      // Zero was skipped above, so a parse that fails and leaves back at 0 cannot match v.
      double back = 0;
      const char* first = text.data() + (text[0] == '-' ? 1 : 0);
      std::from_chars(first, text.data() + text.size(), back);
      ASSERT_EQ(text[0] == '-' ? -back : back, v) << text;
      char shortest[40];
      const auto end = std::to_chars(shortest, shortest + sizeof shortest, std::fabs(v), std::chars_format::scientific);
      ASSERT_EQ(digits_of(text), digits_of(std::string_view(shortest, static_cast<std::size_t>(end.ptr - shortest))))
          << text;
    }
  }
}

// The rule spelled out from std::to_chars' shortest scientific digits alone, the way the formatter wrote
// every double before it learned to find short decimals by itself.
std::string spelled_from_to_chars(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string digits;
  const char* p = buf;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  // std::to_chars writes the exponent with a sign and at least two digits; going through an int
  // drops the padding, so 1e-06 is spelled 1e-6.
  const int exp = std::stoi(std::string(p + 1, static_cast<const char*>(res.ptr)));
  const int n = static_cast<int>(digits.size());
  // exp is the decimal place of the first digit, and three plain layouts follow. Digits 12 with
  // exp -4 give 0. then three zeros then 12; digits 125 with exp 1 have the point inside, 12.5;
  // digit 1 with exp 2 is padded with two zeros to 100.0.
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
    if (n > exp + 1) return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    return out + digits + std::string(exp + 1 - n, '0') + ".0";
  }
  // A single digit gets no point, so 1e16 becomes 1e+16 and not 1.e+16.
  return out + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + (exp < 0 ? "-" : "+") +
         std::to_string(std::abs(exp));
}

// Short decimals are spelled without std::to_chars; they must come out exactly as it would have them,
// next to every kind of double that is not one.
TEST(JsonNumberFormat, ShortDecimalsAreSpelledAsTheShortestDigits) {
  std::vector<double> values = {0.1, 0.2, 0.3, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 1e-5, 9.999999999999999e-6, 123456789012345.0,
                                999999999999999.0, 1e15, 1e15 - 0.5, 4.35, 0.07, 1.005, 2.675, 5e-324, 1e-320,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                9007199254740993.0, 0.30000000000000004, 1.7976931348623157e308};
  std::mt19937_64 random(43);
  for (int i = 0; i < 20'000; ++i) {
    const std::int64_t whole = static_cast<std::int64_t>(random() % 1'000'000'000'000'000ULL) >> (random() % 50);
    values.push_back(static_cast<double>(whole) / std::pow(10.0, static_cast<int>(random() % 20)));
    // Multiples of a quarter are held exactly in binary and have at most two decimals.
    values.push_back(0.25 * static_cast<double>(random() % 100'000));
    double bits;
    const std::uint64_t pattern = random();
    // Random bits copied into a double can give extreme exponents, subnormals, infinities and NaN;
    // the last two must come out as null from both sides.
    std::memcpy(&bits, &pattern, sizeof bits);
    values.push_back(bits);
    // Three values have been pushed in this round, so size() - 3 is the short decimal from its
    // start. Changing the number or order of the pushes changes which value gets a neighbour.
    values.push_back(std::nextafter(values[values.size() - 3], 0.0));
  }
  for (const double v : values) {
    ASSERT_EQ(format_double(v), spelled_from_to_chars(v)) << std::hexfloat << v;
    ASSERT_EQ(format_double(-v), spelled_from_to_chars(-v)) << std::hexfloat << -v;
  }
}

TEST(JsonNumberFormat, MessagesNameNonFiniteValues) {
  EXPECT_EQ(format_double_for_message(std::nan("")), "NaN");
  EXPECT_EQ(format_double_for_message(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_double_for_message(5.0), "5.0");
}

TEST(JsonNumberFormat, Integers) {
  std::string out;
  // The smallest signed value has no positive counterpart in 64 bits, so negating it as a signed
  // number before writing its digits would overflow.
  append_int(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
}

}  // namespace
}  // namespace qm::json
