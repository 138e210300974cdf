// The segmenter and the query builder of the annotation index: character classes at every range edge,
// then one table of texts with their index form and their query.
#include "reading/fts_segment.h"

#include <gtest/gtest.h>

namespace qm::reading {
namespace {

// One code point and the class it must get. rule is streamed into the failure message, so it names
// the edge that broke, which the character value alone would not tell.
struct ClassCase {
  char32_t c;
  FtsCharClass expected;
  const char* rule;
};

TEST(FtsCharClass, RangesFirstThenAlphanumericThenSeparator) {
  using enum FtsCharClass;
  // Every segmented range is probed at its first and last code point, and often right beside an
  // edge too, so a bound that is off by one shows up. The ranges must be tested before the
  // alphanumeric property: U+3040 has no assigned character and would otherwise end up as a
  // separator, and U+4E00 is a letter and would end up as a word character.
  const ClassCase cases[] = {
      {U'0', word, "ASCII digit"},
      {U'z', word, "ASCII letter"},
      {U'_', separator, "underscore"},
      {U' ', separator, "blank"},
      {U'\x01', separator, "control"},
      {0x00E9, word, "Latin letter with accent"},
      {0x0663, word, "Arabic-Indic digit (Nd)"},
      {0x216B, word, "Roman numeral (Nl)"},
      {0x00BD, word, "vulgar fraction (No)"},
      {0x00B7, separator, "middle dot (Po)"},
      {0x10FF, word, "just below Hangul Jamo, alphabetic"},
      {0x1100, segmented, "Hangul Jamo first"},
      {0x11FF, segmented, "Hangul Jamo last"},
      {0x1200, word, "Ethiopic after Jamo"},
      {0x3002, separator, "ideographic full stop"},
      {0x303F, separator, "just below Hiragana"},
      {0x3040, segmented, "Hiragana block start (unassigned, still in range)"},
      {0x30FF, segmented, "Katakana last"},
      {0x3105, word, "Bopomofo is outside the ranges"},
      {0x31F0, segmented, "Katakana phonetic extensions first"},
      {0x31FF, segmented, "Katakana phonetic extensions last"},
      {0x3400, segmented, "Extension A first"},
      {0x4DBF, segmented, "Extension A last"},
      {0x4DC0, separator, "Yijing hexagram symbol"},
      {0x4E00, segmented, "Unified Ideographs first"},
      {0x9FFF, segmented, "Unified Ideographs last"},
      {0xAC00, segmented, "Hangul Syllables first"},
      {0xD7AF, segmented, "Hangul Syllables last"},
      {0xD7B0, word, "Hangul Jamo Extended-B is outside the ranges"},
      {0xF900, segmented, "Compatibility Ideographs first"},
      {0xFAFF, segmented, "Compatibility Ideographs last"},
      {0xFB00, word, "Latin ligature after the compatibility block"},
      {0xFF76, word, "half-width katakana is outside the ranges"},
      {0xFF01, separator, "full-width exclamation mark"},
      {0x1F600, separator, "emoji"},
      {0x20000, segmented, "plane 2 first"},
      {0x2FA1F, segmented, "compatibility supplement last"},
      {0x2FA20, separator, "unassigned after the supplement"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_char_class(c.c), c.expected) << c.rule;
}

// segmented is the form that goes into the index, query is what a search for the same text asks
// for. A missing query stands for a text without tokens, which is not the same as an empty query
// string.
struct SegmentCase {
  const char* rule;
  std::string_view text;
  std::string_view segmented;
  std::optional<std::string_view> query;
};

// A word becomes a quoted term with a star, a prefix search. A run of segmented characters becomes
// overlapping pairs in one quoted phrase without a star: the three characters of 学习中 give the two
// pairs 学习 and 习中. A run of one character has no pair, so it stays alone and gets the star like a
// word, which lets 中 also find the indexed pair 中文.
TEST(FtsSegment, IndexFormAndQueryFollowTheSameWalk) {
  const SegmentCase cases[] = {
      {"empty text", "", "", std::nullopt},
      {"only separators", " !? _ -- ", "", std::nullopt},
      {"one word", "Hello", "Hello", R"("Hello"*)"},
      {"words split at blanks and punctuation", "Hello, world!", "Hello world", R"("Hello"* "world"*)"},
      {"case and accents are kept", "Café ÜBER", "Café ÜBER", R"("Café"* "ÜBER"*)"},
      {"underscore separates words", "snake_case", "snake case", R"("snake"* "case"*)"},
      {"a date yields its three numbers", "2024-05-17", "2024 05 17", R"("2024"* "05"* "17"*)"},
      {"non-ASCII digits and numerals are word characters", "٣٤ Ⅻ ½", "٣٤ Ⅻ ½", R"("٣٤"* "Ⅻ"* "½"*)"},
      {"double quotes are separators", R"(say "hi")", "say hi", R"("say"* "hi"*)"},
      {"single ideograph", "中", "中", R"("中"*)"},
      {"two ideographs are one pair", "中文", "中文", R"("中文")"},
      {"three ideographs give overlapping pairs", "学习中", "学习 习中", R"("学习 习中")"},
      {"word directly followed by kana", "helloこんにちは", "hello こん んに にち ちは", R"("hello"* "こん んに にち ちは")"},
      {"kana directly followed by a word", "テストok", "テス スト ok", R"("テス スト" "ok"*)"},
      {"punctuation breaks a run", "中。文", "中 文", R"("中"* "文"*)"},
      {"a digit breaks a run", "第3章", "第 3 章", R"("第"* "3"* "章"*)"},
      {"Hangul syllables", "한국어", "한국 국어", R"("한국 국어")"},
      {"plane 2 ideographs pair like the others", "𠀀𠀁𠀂", "𠀀𠀁 𠀁𠀂", R"("𠀀𠀁 𠀁𠀂")"},
      {"mixed runs and words", "ab中c 日本語!x", "ab 中 c 日本 本語 x", R"("ab"* "中"* "c"* "日本 本語" "x"*)"},
      {"full-width Latin is a word", "ＡＢＣ", "ＡＢＣ", R"("ＡＢＣ"*)"},
      {"emoji and symbols are dropped", "😀ok+1=2", "ok 1 2", R"("ok"* "1"* "2"*)"},
      {"leading and trailing separators", "  漢字  ", "漢字", R"("漢字")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fts_segment_value(c.text), c.segmented) << c.rule;
    const auto query = segment_fts_text(c.text);
    if (c.query) {
      // ASSERT rather than EXPECT, because the comparison after it dereferences the optional.
      ASSERT_TRUE(query.has_value()) << c.rule;
      EXPECT_EQ(*query, *c.query) << c.rule;
    } else {
      EXPECT_FALSE(query.has_value()) << c.rule << ": " << query.value_or("");
    }
  }
}

TEST(FtsSegment, NoTokenIsEverEmpty) {
  // Separators stand at both ends and in runs between the tokens. Between 中 and b there are four
  // of them, a blank, a comma, a blank and an underscore, and they must shrink to a single blank.
  const std::string text = " a  中 , _b__文字 ";
  const std::string segmented = fts_segment_value(text);
  EXPECT_EQ(segmented, "a 中 b 文字");
  // Two blanks in a row would mean an empty token between them.
  EXPECT_EQ(segmented.find("  "), std::string::npos);
}

}  // namespace
}  // namespace qm::reading
