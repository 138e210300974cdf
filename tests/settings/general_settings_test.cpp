/*
 * Checks how the stored general settings text becomes the two desktop preferences, and which
 * message each unusable text gives. The text passes three stages: it is parsed as JSON, it must be
 * an object, and then the two known members are decoded. A missing row or member falls back to its
 * default, but a member of the wrong type is an error and never a default. The last test calls the
 * object decoder directly, where failures are DecodeErrors that don't yet carry the prefix added
 * by parse_general_settings.
 */
#include "settings/general_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "json/decode_error.h"
#include "support/test_support.h"

namespace qm::settings {
namespace {

using testing_support::error_of;

// The expected pairs are launch at startup, then file associations, with the defaults false and
// true. A single member given leaves the other at its default.
TEST(GeneralSettings, AcceptedTextsGiveTheirPreferences) {
  struct Case {
    const char* rule;
    std::optional<std::string_view> text;
    DesktopPreferences want;
  };
  // In the repeated-member case the first value is a string, which would be refused on its own. It
  // causes no error because the later value has replaced it before the types are checked.
  const Case cases[] = {
      {"no row: the defaults, nothing parsed", std::nullopt, {false, true}},
      {"empty object: the defaults", "{}", {false, true}},
      {"other members only: the defaults", R"({"theme":"dark","fontSize":18})", {false, true}},
      {"launch at startup alone", R"({"launchAtStartup":true,"theme":{"x":[1,null]}})", {true, true}},
      {"file associations off alone", R"({"fileAssociations":false})", {false, false}},
      {"both given", R"( {"fileAssociations":false,"launchAtStartup":true} )", {true, false}},
      {"other members may hold any value", R"({"x":null,"y":1.5,"launchAtStartup":false})", {false, true}},
      {"a repeated member keeps its last value", R"({"launchAtStartup":"x","launchAtStartup":true})", {true, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_general_settings(c.text), c.want) << c.rule;
}

TEST(GeneralSettings, RefusedTextsGiveTheirMessages) {
  struct Case {
    const char* rule;
    std::string_view text;
    const char* message;
  };
  // The message's beginning tells which stage refused the text. Columns count from 1: in "{} x"
  // the stray character is the fourth, and the unclosed object ends after 23 characters, where the
  // parser ran out of input. In the last case fileAssociations is reported although
  // launchAtStartup comes first in the text and is wrong as well; the capitalised name is just an
  // unknown member.
  const Case cases[] = {
      {"not JSON", "bad", "Invalid general settings: expected value at line 1 column 1"},
      {"a misspelt literal", "nope", "Invalid general settings: expected ident at line 1 column 2"},
      {"empty text", "", "Invalid general settings: EOF while parsing a value at line 1 column 0"},
      {"JSON followed by other text", "{} x", "Invalid general settings: trailing characters at line 1 column 4"},
      {"two values", "{}{}", "Invalid general settings: trailing characters at line 1 column 3"},
      {"unclosed object", R"({"launchAtStartup":true)",
       "Invalid general settings: EOF while parsing an object at line 1 column 23"},
      {"text that is not UTF-8", "{\"a\":\"\xff\"}", "Invalid general settings: invalid unicode code point at line 1 column 8"},
      {"null", "null", "General settings must be an object"},
      {"boolean", "true", "General settings must be an object"},
      {"number", "12", "General settings must be an object"},
      {"string", R"("{}")", "General settings must be an object"},
      {"array, never the array form of the record", "[true,false]", "General settings must be an object"},
      {"null preference", R"({"launchAtStartup":null})",
       "Invalid desktop preferences: invalid type: null, expected a boolean"},
      {"string preference", R"({"launchAtStartup":"true"})",
       "Invalid desktop preferences: invalid type: string \"true\", expected a boolean"},
      {"number preference", R"({"fileAssociations":1})",
       "Invalid desktop preferences: invalid type: integer `1`, expected a boolean"},
      {"object preference", R"({"fileAssociations":{}})",
       "Invalid desktop preferences: invalid type: map, expected a boolean"},
      {"names are case-sensitive, the bad one first in name order",
       R"({"launchAtStartup":[],"fileAssociations":0,"LaunchAtStartup":1})",
       "Invalid desktop preferences: invalid type: integer `0`, expected a boolean"},
  };
  for (const Case& c : cases) {
    const CommandError got = error_of([&] { parse_general_settings(c.text); });
    // The code is the same for every stage, so only the message tells callers what was wrong.
    EXPECT_EQ(got.code, "plugin/invalid-argument") << c.rule;
    EXPECT_EQ(got.message, c.message) << c.rule;
  }
}

TEST(GeneralSettings, ObjectDecoderReadsOnlyTheTwoMembers) {
  // The unknown member "z" is passed over whatever its type, and the absent preference gets its
  // default of true.
  EXPECT_EQ(decode_desktop_preferences_object(nlohmann::json::parse(R"({"launchAtStartup":true,"z":"?"})")),
            (DesktopPreferences{true, true}));
  try {
    decode_desktop_preferences_object(nlohmann::json::parse(R"({"fileAssociations":null})"));
    FAIL() << "null accepted";
  } catch (const json::DecodeError& e) {
    // This is the bare text; parse_general_settings puts "Invalid desktop preferences: " before
    // it.
    EXPECT_EQ(e.text(), "invalid type: null, expected a boolean");
  }
}

}  // namespace
}  // namespace qm::settings
