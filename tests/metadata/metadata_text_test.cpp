// Title and author clean-up: white space collapsing and the character references of MOBI header texts.
#include "metadata/metadata_text.h"

#include <gtest/gtest.h>

namespace qm::metadata {
namespace {

// White space here is wider than ASCII: no-break spaces, NEL, the line separator and the
// ideographic space all join runs, while the zero width space, BOM and NUL count as ordinary
// characters. The NUL case gives its length, 11 (three letters, d, NUL and two three-byte
// characters), because a plain literal would end at the NUL.
TEST(CollapseWhitespace, RunsOfWhiteSpaceBecomeOneSpaceAndBlankIsAbsent) {
  struct Case {
    std::string_view rule;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"spaces, tabs and line breaks only", " \t\r\n \x0B\x0C", std::nullopt},
      {"no-break spaces only", "\xC2\xA0\xC2\xA0\xE2\x80\xAF", std::nullopt},
      {"ends trimmed, inner runs joined", "  The \t Left\r\nHand  ", "The Left Hand"},
      {"ideographic space between words", "\xE5\xA4\xA9\xE3\x80\x80\xE5\x9C\xB0", "\xE5\xA4\xA9 \xE5\x9C\xB0"},
      {"NEL and line separator are white space", "a\xC2\x85" "b\xE2\x80\xA8" "c", "a b c"},
      {"zero width space, BOM and NUL stay", std::string("a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\0d", 11),
       std::string("a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\0d", 11)},
  };
  for (const auto& c : cases) {
    const auto got = collapse_whitespace(c.text);
    if (c.want) EXPECT_EQ(got, *c.want) << c.rule;
    else EXPECT_EQ(got, std::nullopt) << c.rule;
  }
}

// The texts are sized from the constant, so the cases follow if the bound changes. With bound - 1
// letters before a two-byte character, that character would end at bound + 1, so it is dropped
// whole and bound - 1 bytes remain. After bound - 3 letters the three-byte character ends exactly
// at the bound and stays.
TEST(BoundMetadataText, CutsAtACharacterBoundaryWithinTheBound) {
  const std::size_t bound = kMaxMetadataTextBytes;
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string_view rule;
    std::optional<std::string> text;
    std::optional<std::string> want;
  } cases[] = {
      {"absent stays absent", std::nullopt, std::nullopt},
      {"a short text is kept", "Dune", "Dune"},
      {"exactly the bound is kept", std::string(bound, 'a'), std::string(bound, 'a')},
      {"one byte over loses it", std::string(bound + 1, 'a'), std::string(bound, 'a')},
      {"a two-byte character across the bound goes whole",
       std::string(bound - 1, 'a') + e_acute + "z", std::string(bound - 1, 'a')},
      {"a three-byte character ending at the bound stays",
       std::string(bound - 3, 'a') + euro + "z", std::string(bound - 3, 'a') + euro},
      {"a three-byte character across the bound goes whole",
       std::string(bound - 2, 'a') + euro, std::string(bound - 2, 'a')},
      {"the space the cut leaves at the end goes", std::string(bound - 1, 'a') + " b", std::string(bound - 1, 'a')},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = bound_metadata_text(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.rule;
    // EXPECT_EQ does not stop the test, so both values are checked before either is dereferenced.
    if (got && c.want) {
      EXPECT_EQ(got->size(), c.want->size()) << c.rule;
      // Comparing inside EXPECT_TRUE keeps a failure from printing two texts as long as the bound.
      EXPECT_TRUE(*got == *c.want) << c.rule;
    }
  }
}

// The name between & and ; has at most 9 bytes. In "& Co &amp; x" the first ; is 9 bytes after the
// first &, so the stretch up to it is one unknown name and the inner reference is not decoded.
// With the ; 11 bytes on, the rest is copied as it stands, later references included. 1114112 is
// 0x110000, one past the last code point.
TEST(DecodeHtmlEntities, DecodesTheKnownReferencesAndKeepsTheRestAsWritten) {
  struct Case {
    std::string_view rule, text, want;
  } cases[] = {
      {"no ampersand", "Plain title", "Plain title"},
      {"named references", "&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"#39 and nbsp (a plain space)", "O&#39;Neil&nbsp;Jr", "O'Neil Jr"},
      {"numeric forms", "&#x41;&#X41;&#65;&#+65;&#x+41;", "AAAAA"},
      {"astral code point", "&#x1F600;", "\xF0\x9F\x98\x80"},
      {"zero gives U+0000", "a&#0;b", std::string_view("a\0b", 3)},
      {"upper-case name", "&LT;", "&LT;"},
      {"unknown name", "&copy; 2001", "&copy; 2001"},
      {"bare hash", "&#;", "&#;"},
      {"hex without digits", "&#x;", "&#x;"},
      {"minus sign", "&#-5;", "&#-5;"},
      {"two plus signs", "&#++5;", "&#++5;"},
      {"surrogate", "&#xD800;", "&#xD800;"},
      {"above U+10FFFF", "&#1114112;", "&#1114112;"},
      {"first ; within 10 bytes takes the whole stretch", "& Co &amp; x", "& Co &amp; x"},
      {"lone ampersand, ; 11 bytes on, ends decoding", "a & bcdefghij; &amp;", "a & bcdefghij; &amp;"},
      {"; exactly 10 bytes on is a name of 9", "&123456789;", "&123456789;"},
      {"name of 9 bytes still decodes", "&#x0000041;", "A"},
      {"reference before a lone ampersand", "&amp; then & alone", "& then & alone"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.text), c.want) << c.rule;
}

}  // namespace
}  // namespace qm::metadata
