// The order of reading-progress values: the CFI path parser (accepted forms and every refused one), the
// fraction and locator readers, and the comparison's steps in their order of precedence.
#include "reading/progress_order.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::reading {
namespace {

using Json = nlohmann::json;

// The expected path is a list of parts, a part is a list of steps, and a step is a number with its
// character offset. A step without an offset carries 0. A missing path means that the text is
// refused as a whole; there is no partial result.
struct CfiCase {
  const char* rule;
  std::string_view text;
  std::optional<CfiPath> expected;
};

TEST(ParseCfiPath, AcceptedFormsAndRefusals) {
  // An exclamation mark separates parts, a slash starts a step and a colon its offset. In a range
  // the start piece is appended to the parent and the end is dropped: /4/10 with /2:1 gives the
  // steps 4, 10 and 2 with offset 1. The numbers may reach 2^64 - 1, and one more is refused
  // instead of wrapping to 0. A caret takes the following character with it, so that a bracket
  // behind it does not end an assertion.
  const CfiCase cases[] = {
      {"two parts", "epubcfi(/6/4!/4/10/3:12)", CfiPath{{{6, 0}, {4, 0}}, {{4, 0}, {10, 0}, {3, 12}}}},
      {"assertions dropped", "epubcfi(/6/4[chap01]!/4[body01]/10[para05]/3:10)",
       CfiPath{{{6, 0}, {4, 0}}, {{4, 0}, {10, 0}, {3, 10}}}},
      {"range is parent then start", "epubcfi(/6/4!/4/10,/2:1,/3:4)",
       CfiPath{{{6, 0}, {4, 0}}, {{4, 0}, {10, 0}, {2, 1}}}},
      {"escaped bracket does not close an assertion", "epubcfi(/6/4[a^]b]/2)", CfiPath{{{6, 0}, {4, 0}, {2, 0}}}},
      {"escape outside an assertion drops the next character", "epubcfi(/6^x/2)", CfiPath{{{6, 0}, {2, 0}}}},
      {"escape drops a whole multi-byte character", "epubcfi(/6^é/2)", CfiPath{{{6, 0}, {2, 0}}}},
      {"leading plus and leading zeros", "epubcfi(/+6/007:+3)", CfiPath{{{6, 0}, {7, 3}}}},
      {"largest 64-bit numbers", "epubcfi(/18446744073709551615:18446744073709551615)",
       CfiPath{{{UINT64_MAX, UINT64_MAX}}}},
      {"empty text", "", std::nullopt},
      {"too short", "epubcfi)", std::nullopt},
      {"no prefix", "cfi(/6/4)", std::nullopt},
      {"no closing parenthesis", "epubcfi(/6/4", std::nullopt},
      {"empty inner text", "epubcfi()", std::nullopt},
      {"part without slash", "epubcfi(6/4)", std::nullopt},
      {"empty part", "epubcfi(/6/4!)", std::nullopt},
      {"empty step", "epubcfi(/6//4)", std::nullopt},
      {"trailing slash", "epubcfi(/6/)", std::nullopt},
      {"empty offset", "epubcfi(/6:)", std::nullopt},
      {"plus alone", "epubcfi(/+)", std::nullopt},
      {"minus sign", "epubcfi(/-6)", std::nullopt},
      {"second colon", "epubcfi(/6:1:2)", std::nullopt},
      {"temporal offset", "epubcfi(/6/4!/4/2:1~12.5)", std::nullopt},
      {"spatial offset", "epubcfi(/6/4!/4/2@3:4)", std::nullopt},
      {"overflow", "epubcfi(/18446744073709551616)", std::nullopt},
      {"two range pieces", "epubcfi(/6/4,/2:1)", std::nullopt},
      {"four range pieces", "epubcfi(/6,/1,/2,/3)", std::nullopt},
      {"assertion left open", "epubcfi(/6/4[chap)", std::nullopt},
      {"escape as the last character", "epubcfi(/6/4^)", std::nullopt},
      {"closing bracket outside an assertion", "epubcfi(/6/4])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cfi_path(c.text), c.expected) << c.rule;
}

TEST(ProgressFraction, LocationsThenPercentThenZero) {
  // The locations are used when the current one is a number that is not negative and the total is
  // above 0; otherwise the percentage divided by 100 counts. So 2.5 of 10 gives 0.25 in spite of
  // the 90 percent beside it, while 5 of 0 falls back to 30 percent. The result is held between 0
  // and 1: 12 of 10 gives 1, and -5 percent gives 0. Numbers written as text are ignored.
  const std::pair<const char*, double> cases[] = {
      {R"j({"currentLocation":1,"totalLocations":4})j", 0.25},
      {R"j({"currentLocation":2.5,"totalLocations":10,"progressPercent":90})j", 0.25},
      {R"j({"currentLocation":12,"totalLocations":10})j", 1.0},
      {R"j({"currentLocation":5,"totalLocations":0,"progressPercent":30})j", 0.3},
      {R"j({"currentLocation":-1,"totalLocations":10,"progressPercent":40})j", 0.4},
      {R"j({"currentLocation":-1,"totalLocations":10})j", 0.0},
      {R"j({"currentLocation":"3","totalLocations":10,"progressPercent":20})j", 0.2},
      {R"j({"progressPercent":150})j", 1.0},
      {R"j({"progressPercent":-5})j", 0.0},
      {R"j({"progressPercent":"50"})j", 0.0},
      {R"j([50])j", 0.0},
      {R"j(null)j", 0.0},
  };
  for (const auto& [text, expected] : cases) EXPECT_DOUBLE_EQ(progress_fraction(Json::parse(text)), expected) << text;
}

// The order is locator, cfi, chapterHref, href. A member that is not a string is passed over
// instead of ending the search, so a numeric locator gives way to cfi. With no string among them
// the result is empty text.
TEST(ProgressLocator, FirstStringMemberInOrder) {
  EXPECT_EQ(progress_locator(Json::parse(R"j({"href":"h","chapterHref":"c","cfi":"x","locator":"l"})j")), "l");
  EXPECT_EQ(progress_locator(Json::parse(R"j({"href":"h","chapterHref":"c","cfi":"x","locator":1})j")), "x");
  EXPECT_EQ(progress_locator(Json::parse(R"j({"href":"h","chapterHref":"c"})j")), "c");
  EXPECT_EQ(progress_locator(Json::parse(R"j({"href":"h"})j")), "h");
  EXPECT_EQ(progress_locator(Json::parse(R"j({"href":null})j")), "");
  // A bare string is not an object, so it yields no locator even though it reads like one. The j
  // in the raw string delimiter is needed here, because the text itself contains a closing
  // parenthesis followed by a quote.
  EXPECT_EQ(progress_locator(Json::parse(R"j("epubcfi(/6)")j")), "");
}

struct CompareCase {
  const char* rule;
  const char* a;
  const char* b;
  int expected;  // sign of compare(a, b)
};

// A later step is reached only when the earlier ones tie: fraction, then CFI path, then locator
// text, then chapter text. A pair without percentages or locations ties at fraction 0, which is
// how most cases get to the step they name.
TEST(CompareProgress, StepsInOrderOfPrecedence) {
  // The first pair is 0.5 against 1/4, so the step 99 of the other side never counts. A path that
  // parses beats one that does not, even where the plain text would sort higher, as with zzz.
  // Texts compare by UTF-16 units: the emoji U+1F600 begins with the unit D83D, which is below
  // FFFD, although its code point is larger. Negative zero ranks below zero, so the fractions are
  // not compared with plain double equality.
  const CompareCase cases[] = {
      {"fraction decides whatever the locators", R"j({"progressPercent":50})j",
       R"j({"currentLocation":1,"totalLocations":4,"locator":"epubcfi(/99)"})j", 1},
      {"stored and event forms compare alike", R"j({"cfi":"epubcfi(/6/4!/4/10/3:12)","progressPercent":10})j",
       R"j({"locator":"epubcfi(/6/4!/4/10/3:12)","progressPercent":10})j", 0},
      {"larger offset is further", R"j({"locator":"epubcfi(/6/4!/4/10/3:12)"})j",
       R"j({"locator":"epubcfi(/6/4!/4/10/3:5)"})j", 1},
      {"longer part is further than its prefix", R"j({"locator":"epubcfi(/6/4!/4/10/3:5)"})j",
       R"j({"locator":"epubcfi(/6/4!/4/10)"})j", 1},
      {"more parts is further", R"j({"locator":"epubcfi(/6/4!/2)"})j", R"j({"locator":"epubcfi(/6/4)"})j", 1},
      {"steps compare as unsigned numbers", R"j({"locator":"epubcfi(/10)"})j", R"j({"locator":"epubcfi(/9)"})j", 1},
      {"assertions do not change the path", R"j({"locator":"epubcfi(/6/4[chap01]!/4[body01]/10[para05]/3:10)"})j",
       R"j({"locator":"epubcfi(/6/4!/4/10/3:10)"})j", 1},  // equal paths; then the texts: '[' > '!'
      {"a valid CFI beats a temporal offset", R"j({"locator":"epubcfi(/2)"})j",
       R"j({"locator":"epubcfi(/6/4!/4/2:1~12.5)"})j", 1},
      {"a valid CFI beats a plain text", R"j({"locator":"epubcfi(/2)"})j", R"j({"locator":"zzz"})j", 1},
      {"without paths the locator texts decide", R"j({"locator":"b"})j", R"j({"locator":"a"})j", 1},
      {"a locator prefix is less", R"j({"locator":"ab"})j", R"j({"locator":"abc"})j", -1},
      {"UTF-16 order puts a surrogate pair below U+FFFD", R"j({"locator":"\ufffd"})j", R"j({"locator":"😀"})j", 1},
      {"then the chapter texts decide", R"j({"locator":"x","chapterHref":"b.html"})j",
       R"j({"locator":"x","href":"a.html"})j", 1},
      {"chapterHref wins over href", R"j({"locator":"x","chapterHref":"a","href":"z"})j",
       R"j({"locator":"x","href":"b"})j", -1},
      {"identical values are equal", R"j({"progressPercent":5,"href":"a"})j", R"j({"progressPercent":5,"href":"a"})j", 0},
      {"two nulls are equal", "null", "null", 0},
      {"null is behind any progress", "null", R"j({"progressPercent":1})j", -1},
      {"non-objects have no members", R"j([1,2])j", R"j("epubcfi(/6)")j", 0},
      {"negative zero sorts below zero", R"j({"progressPercent":-0.0})j", R"j({"progressPercent":0})j", -1},
  };
  for (const auto& c : cases) {
    const Json a = Json::parse(c.a);
    const Json b = Json::parse(c.b);
    // Compared for equality and not by sign, so the function has to return exactly -1, 0 or 1.
    EXPECT_EQ(compare_reading_progress(a, b), c.expected) << c.rule;
    // Swapping the arguments must flip the sign, otherwise the further of two positions would
    // depend on the order in which they are passed.
    EXPECT_EQ(compare_reading_progress(b, a), -c.expected) << c.rule << " (swapped)";
  }
}

}  // namespace
}  // namespace qm::reading
