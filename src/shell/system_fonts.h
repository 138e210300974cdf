// The installed font families as the platform lists them (fontconfig), each under the name the user's
// locale prefers. Reads the font configuration on every call; no state of its own. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// One family name in every language the font gives it, with its language tag ("en", "zh-tw", or empty).
struct LocalizedName {
  std::string lang;
  std::string name;
};
// The name to show: the user's locale, then its language alone, then English ("en-us", "en"), else the
// first name. `user_locale` is a tag like "de-DE"; empty when the locale is not available.
std::string choose_family_name(const std::vector<LocalizedName>& names, std::string_view user_locale);
// The user's locale tag from the process environment (LC_ALL, LC_MESSAGES, LANG), "" when unset or C/POSIX.
std::string user_locale_tag();
// The installed font families in the font configuration's order; empty when fontconfig is unavailable.
std::vector<std::string> system_font_families();

}  // namespace qm::shell
