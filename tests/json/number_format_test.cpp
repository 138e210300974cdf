#include "json/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
      {"NaN is null", std::nan(""), "null"},
      {"infinity is null", std::numeric_limits<double>::infinity(), "null"},
      {"negative infinity is null", -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.rule;
}

TEST(JsonNumberFormat, MessagesNameNonFiniteValues) {
  EXPECT_EQ(format_double_for_message(std::nan("")), "NaN");
  EXPECT_EQ(format_double_for_message(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_double_for_message(5.0), "5.0");
}

TEST(JsonNumberFormat, Integers) {
  std::string out;
  append_int(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
}

}  // namespace
}  // namespace qm::json
