// The natural order of page names: letters without ASCII case, digit runs by value.
#include "metadata/natural_name_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qm::metadata {
namespace {

// Runs of 30 and 31 digits both exceed 64 bits, so they compare equal and the letter after them
// decides. Ill-formed bytes keep their own values: 0xEF sorts before 0xFF, where replacing the bad
// byte with U+FFFD would make the two names equal.
TEST(NaturalNameOrder, ComparesLettersWithoutCaseAndDigitRunsByValue) {
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  const std::string thirty_nines(30, '9'), thirty_ones(30, '1');
  struct Case {
    std::string_view rule;
    std::string a, b;
    std::strong_ordering want;
  } cases[] = {
      {"digit runs by value", "page2", "page10", less},
      {"digit runs by value, both long", "page10", "page11", less},
      {"ASCII case folds", "Page2", "page2", equal},
      {"leading zeros do not count", "img007", "img7", equal},
      {"a prefix is less", "cover", "cover1", less},
      {"a prefix is less, reversed", "cover1", "cover", greater},
      {"digit before letter", "a1", "ab", less},
      {"saturated runs are equal and the walk goes on", "x" + thirty_nines + "a", "x" + thirty_ones + "0" + "a", equal},
      {"after equal saturated runs", "x" + thirty_nines + "a", "x" + thirty_nines + "b", less},
      {"only ASCII letters fold", "\xC3\x89", "\xC3\xA9", less},
      {"space before digits and letters", "a b", "a1", less},
      {"both empty", "", "", equal},
      {"bytes that are not UTF-8 decide by their bytes", "p\xE9.jpg", "p\xFF.jpg", less},
      {"an ill-formed byte is not U+FFFD itself", "\xEF\xBF\xBD", "\xFF", less},
      {"a cut sequence and a lone byte", "\xC3", "\xE9", less},
      {"the same ill-formed bytes, letters folded", "A\xE9", "a\xE9", equal},
  };
  for (const auto& c : cases) EXPECT_EQ(natural_name_order(c.a, c.b), c.want) << c.rule;
}

// img7 and img007 compare equal, so their input order has to survive. page1.PNG comes before
// page2.jpg because the digit run decides before the extension is reached.
TEST(NaturalNameOrder, AStableSortKeepsEqualNamesInArchiveOrder) {
  std::vector<std::string> names = {"page10.jpg", "img7.jpg", "page2.jpg", "img007.jpg", "page1.PNG"};
  std::ranges::stable_sort(names, [](const auto& a, const auto& b) { return natural_name_order(a, b) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"img7.jpg", "img007.jpg", "page1.PNG", "page2.jpg", "page10.jpg"}));
}

TEST(NaturalNameOrder, DigitRunValuesSaturate) {
  // The second value is the index just past the run: 0042 starts at 2 and ends at 6.
  EXPECT_EQ(digit_run_value("ab0042cd", 2), (std::pair<std::uint64_t, std::size_t>{42, 6}));
  EXPECT_EQ(digit_run_value("18446744073709551615", 0).first, 18446744073709551615ULL);
  // One above the 64-bit maximum stays at the maximum instead of wrapping to 0.
  EXPECT_EQ(digit_run_value("18446744073709551616", 0).first, 18446744073709551615ULL);
  // The end index still covers all 30 digits after saturation, so a caller can go on behind the
  // run.
  EXPECT_EQ(digit_run_value(std::string(30, '9'), 0), (std::pair<std::uint64_t, std::size_t>{18446744073709551615ULL, 30}));
}

}  // namespace
}  // namespace qm::metadata
