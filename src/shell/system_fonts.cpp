/*
 * Lists font families through fontconfig, gathering each entry's names with their languages and
 * letting choose_family_name() pick one. The preferred language comes from user_locale_tag(), read
 * once per listing.
 */
#include "shell/system_fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>

#include "core/ascii.h"
#include "core/utf8.h"

namespace qm::shell {

std::string choose_family_name(const std::vector<LocalizedName>& names, std::string_view user_locale) {
  if (names.empty()) return {};
  auto find = [&](std::string_view tag) -> const LocalizedName* {
    // An unset locale must not match names that carry no language.
    if (tag.empty()) return nullptr;
    for (const auto& n : names) {
      if (ascii_lower(n.lang) == tag) return &n;
    }
    return nullptr;
  };
  const std::string locale = ascii_lower(user_locale);
  // Font files name their languages mostly by the language alone ("en", "ja"); the user's locale usually
  // carries a region ("de-de"), so the language alone is the next best match.
  const std::string language = locale.substr(0, locale.find('-'));
  // For "de-DE" the order is "de-de", "de", "en-us", "en". The tags must be lower-case here, since
  // find() lowers only the font's side.
  for (std::string_view tag : {std::string_view(locale), std::string_view(language), std::string_view("en-us"),
                               std::string_view("en")}) {
    if (const auto* n = find(tag)) return n->name;
  }
  return names.front().name;
}

std::string user_locale_tag() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    // An empty variable counts as unset and the next one is tried.
    if (value == nullptr || *value == '\0') continue;
    std::string tag(value);
    // Cuts the encoding and modifier: "de_DE.UTF-8" becomes "de_DE", then "de-DE" below, and
    // "C.UTF-8" becomes "C".
    tag = tag.substr(0, tag.find_first_of(".@"));
    // Ends the search: LC_ALL=C gives an empty tag even when LANG names a language.
    if (tag == "C" || tag == "POSIX" || tag.size() <= 1) return {};
    std::ranges::replace(tag, '_', '-');
    return tag;
  }
  return {};
}

std::vector<std::string> system_font_families() {
  std::vector<std::string> out;
  if (FcInit() != FcTrue) return out;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr);
  FcFontSet* set = (pattern && objects) ? FcFontList(nullptr, pattern, objects) : nullptr;
  if (set != nullptr) {
    const std::string locale = user_locale_tag();
    out.reserve(static_cast<std::size_t>(set->nfont));
    for (int i = 0; i < set->nfont; ++i) {
      std::vector<LocalizedName> names;
      FcChar8* value = nullptr;
      for (int k = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, k, &value) == FcResultMatch; ++k) {
        LocalizedName n;
        n.name = utf8_lossy(reinterpret_cast<const char*>(value));
        FcChar8* lang = nullptr;
        // The k-th language belongs to the k-th family name; a missing one leaves the tag empty.
        if (FcPatternGetString(set->fonts[i], FC_FAMILYLANG, k, &lang) == FcResultMatch) {
          n.lang = reinterpret_cast<const char*>(lang);
        }
        names.push_back(std::move(n));
      }
      if (names.empty()) continue;  // a family without a name is skipped
      out.push_back(choose_family_name(names, locale));
    }
    // The strings read above belong to the set, so they are copied before this.
    FcFontSetDestroy(set);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  return out;
}

}  // namespace qm::shell
