// The signed decimal rule of stored sequence numbers and integer cells.
#include "core/decimal_text.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Runs each text through parse_decimal_i64 and compares the optional result: a lone sign, stray
// characters or a value outside 64 bits gives nullopt.
TEST(DecimalText, SignsDigitsAndTheRange) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
  };
  // Both limits are paired with the value one past them, so an overflow must give nullopt, not a
  // wrapped number.
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_i64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace qm
