// The name a font family is shown under, by the user's locale.
#include "shell/system_fonts.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

// A table of cases pins the order in which choose_family_name picks: a name matching the locale,
// then an English one, then the first in the list.
TEST(FontNames, ChoiceOfTheShownName) {
  const std::vector<LocalizedName> names = {{"ja", "ゴシック"}, {"de", "Gotisch"}, {"en", "Gothic"}};
  struct Case {
    const char* rule;
    std::vector<LocalizedName> names;
    std::string locale;
    std::string chosen;
  };
  // For "fr-FR" nothing matches, so "en" gives "Gothic"; with just "ja" and "ko" present, the
  // first entry wins. Tags compare without regard to case.
  const Case cases[] = {
      {"user locale by its language", names, "de-DE", "Gotisch"},
      {"exact tag, any case", {{"zh-tw", "A"}, {"zh-cn", "B"}}, "zh-CN", "B"},
      {"English when the locale has none", names, "fr-FR", "Gothic"},
      {"English when no locale", names, "", "Gothic"},
      {"en-us before en", {{"en", "Plain"}, {"en-US", "American"}}, "", "American"},
      {"first name otherwise", {{"ja", "ゴシック"}, {"ko", "고딕"}}, "fr-FR", "ゴシック"},
      {"names without languages", {{"", "Only"}}, "de-DE", "Only"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_family_name(c.names, c.locale), c.chosen) << c.rule;
}

}  // namespace
}  // namespace qm::shell
