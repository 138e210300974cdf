/*
 * Checks the text form of a window placement in both directions: what is written, which forms are
 * accepted, and the exact error for refused input. Most cases go through
 * decode_window_placement_json on a whole text; the last test decodes bounds alone from a reader
 * already in use. Error texts are compared in full, columns included, so a change in when the
 * decoder notices a problem shows up here as well as a change in wording.
 */
#include "settings/window_placement_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/decode_error.h"
#include "json/reader.h"

namespace qm::settings {
namespace {

// Turns the outcome into a text, so that a wrongly accepted input shows up as "no error" beside
// the expected message in the table test instead of passing silently.
std::string decode_error_text(std::string_view text) {
  try {
    decode_window_placement_json(text);
  } catch (const json::DecodeError& e) {
    return e.text();
  }
  return "no error";
}

TEST(WindowPlacementRecord, WrittenTextReadsBack) {
  // The integer 1280 becomes a floating-point width and is written 1280.0, while x and y are
  // integers and are written without a fraction.
  const Placement p{{-1200, 40, 1280, 720.5}, true, false};
  const std::string text = window_placement_json_text(p);
  EXPECT_EQ(text,
            R"({"normal":{"x":-1200,"y":40,"width":1280.0,"height":720.5},"maximized":true,"fullscreen":false})");
  EXPECT_EQ(decode_window_placement_json(text), p);
  // A size that is not finite is written null (and so never reads back as a size).
  const Placement odd{{0, 0, std::numeric_limits<double>::infinity(), std::nan("")}, false, false};
  // Compared as text only: NaN is not equal to itself, and null is refused where a size is
  // expected, so this placement has no round trip to check.
  EXPECT_EQ(window_placement_json_text(odd),
            R"({"normal":{"x":0,"y":0,"width":null,"height":null},"maximized":false,"fullscreen":false})");
}

TEST(WindowPlacementRecord, AcceptedForms) {
  struct Case {
    const char* rule;
    std::string_view text;
    Placement want;
  };
  // A record may be an object, with members in any order and unknown ones skipped, or an array,
  // where position decides. The two forms mix freely between the placement and its bounds. Whole
  // numbers are accepted as sizes, and both ends of the 32-bit range are valid for x and y.
  const Case cases[] = {
      {"object form, any order, extra members ignored",
       R"({"fullscreen":true,"extra":[1,{"a":null}],"normal":{"height":600,"width":800,"y":-5,"x":-1200,"z":0},"maximized":false})",
       {{-1200, -5, 800.0, 600.0}, false, true}},
      {"array form with array bounds", "[[1,2,3.5,4],false,true]", {{1, 2, 3.5, 4}, false, true}},
      {"array form with object bounds", R"( [{"x":0,"y":0,"width":1,"height":1},true,true] )", {{0, 0, 1, 1}, true, true}},
      {"i32 limits", R"({"normal":[-2147483648,2147483647,0,0],"maximized":false,"fullscreen":false})",
       {{-2147483648, 2147483647, 0, 0}, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_window_placement_json(c.text), c.want) << c.rule;
}

TEST(WindowPlacementRecord, RefusedTextsGiveTheDecoderErrors) {
  struct Case {
    const char* rule;
    std::string_view text;
    const char* error;
  };
  // Columns count from 1 and point at the character where the decoder gives up. A missing member
  // is known only at the closing brace, column 37 in the first case. A repeated one is reported at
  // the closing quote of its second name, column 29, before its value is read. A number out of
  // range is reported at its last digit: 15 characters before it and 10 digits give column 25. An
  // extra array element is reported at the element, not at the comma before it.
  const Case cases[] = {
      {"missing member reported at the closing brace", R"({"normal":[1,2,3,4],"maximized":true})",
       "missing field `fullscreen` at line 1 column 37"},
      {"missing members in declaration order", R"({"fullscreen":true})", "missing field `normal` at line 1 column 19"},
      {"missing bounds member", R"({"normal":{"x":1,"y":2,"height":4},"maximized":true,"fullscreen":true})",
       "missing field `width` at line 1 column 34"},
      {"repeated member", R"({"maximized":true,"maximized":false})", "duplicate field `maximized` at line 1 column 29"},
      {"x beyond i32", R"({"normal":{"x":2147483648,"y":0,"width":1,"height":1}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 25"},
      {"x written as a float", R"({"normal":{"x":10.0}})", "invalid type: floating point `10.0`, expected i32 at line 1 column 19"},
      {"null size", R"({"normal":{"x":1,"y":2,"width":null}})", "invalid type: null, expected f64 at line 1 column 35"},
      {"null flag", R"({"normal":[1,2,3,4],"maximized":null})", "invalid type: null, expected a boolean at line 1 column 36"},
      {"null bounds", R"({"normal":null})", "invalid type: null, expected struct Bounds at line 1 column 14"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Placement at line 1 column 1"},
      {"short placement array", "[[1,2,3,4],false]",
       "invalid length 2, expected struct Placement with 3 elements at line 1 column 17"},
      {"empty placement array", "[]", "invalid length 0, expected struct Placement with 3 elements at line 1 column 2"},
      {"short bounds array", "[[1,2,3],false,false]",
       "invalid length 3, expected struct Bounds with 4 elements at line 1 column 8"},
      {"fourth placement element", "[[1,2,3,4],false,false,1]", "trailing characters at line 1 column 24"},
      {"fifth bounds element", "[[1,2,3,4,5],false,false]", "trailing characters at line 1 column 11"},
      {"text after the placement", "[[1,2,3,4],false,false] x", "trailing characters at line 1 column 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error_text(c.text), c.error) << c.rule;
}

TEST(WindowPlacementRecord, BoundsAreReadAtTheReadersPosition) {
  // The object has spaces around it and its members out of order. The reader must skip the leading
  // space before decoding, and finish must accept the trailing one, since an exception there would
  // fail the test.
  json::Reader reader(R"( {"y":2,"x":1,"height":4,"width":3} )");
  EXPECT_EQ(decode_window_bounds_json(reader), (Bounds{1, 2, 3, 4}));
  reader.finish();
}

}  // namespace
}  // namespace qm::settings
