/*
 * Checks that write_readable_json gives the same text as write_json, together with a flag telling
 * whether parse_json would accept that text. A table pairs values with the expected flag, and the
 * loop then parses the text for real, so the table is held against the reader itself. Two things
 * make a text unreadable here: nesting of 128 levels, and bytes that are not UTF-8, in values or
 * in member names.
 */
#include "json/readable_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <string>

#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::json {
namespace {

// The readable form is the same text, and says whether the strict reader takes it back: values built
// in C++ may nest deeper than the reader allows or hold bytes that are not UTF-8 anywhere.
TEST(ReadableText, SaysWhetherTheReaderTakesTheTextBack) {
  auto nested = [](int levels) {
    nlohmann::json v = nlohmann::json::array();
    // The innermost array is level one and the loop wraps it in levels - 1 objects, so nested(127)
    // is 126 objects around an empty array.
    for (int i = 1; i < levels; ++i) v = nlohmann::json{{"a", std::move(v)}};
    return v;
  };
  // readable speaks of the text, not of getting the same value back: the numbers include NaN,
  // which JSON cannot express, and are still readable. ED A0 80 and ED B0 80 are the surrogates
  // D800 and DC00 in UTF-8 form, which UTF-8 forbids.
  const struct {
    const char* rule;
    nlohmann::json value;
    bool readable;
  } cases[] = {
      {"a scalar", 5, true},
      {"127 levels", nested(127), true},
      {"128 levels", nested(128), false},
      {"128 levels of a binary value", nlohmann::json{{"a", nested(126)}, {"b", nlohmann::json::binary({1, 2})}}, true},
      {"non-ASCII text", {{"k\xc3\xa9", "\xf0\x9f\x98\x80 and more than sixteen bytes"}}, true},
      {"a value that is not UTF-8", {{"k", {1, "abc\xff"}}}, false},
      {"a long value that is not UTF-8", {{"k", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3"}}, false},
      {"a member name that is not UTF-8", {{"\xed\xa0\x80", 1}}, false},
      {"a byte that is not UTF-8 right after an escape", {{"k", "a\"\xff"}}, false},
      {"a long text with a byte that is not UTF-8 after an escape",
       {{"k", std::string(20, 'a') + "\n\xff" + std::string(20, 'b')}}, false},
      {"a lone continuation byte at a text's start", nlohmann::json::array({"a", "\x80" "bc"}), false},
      {"an encoded surrogate among valid text", nlohmann::json::array({"\xc3\xa9", "\xed\xb0\x80"}), false},
      {"controls and escapes", {{"k", std::string("a\0b\x1f\"\\", 6)}}, true},
      {"numbers at their edges",
       nlohmann::json::array({std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::min(), std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
       true},
  };
  for (const auto& c : cases) {
    const ReadableText written = write_readable_json(c.value);
    EXPECT_EQ(written.text, write_json(c.value)) << c.rule;
    // Room made ahead, too small or ample, changes nothing.
    for (const std::size_t room : {std::size_t{4}, std::size_t{1} << 16})
      EXPECT_EQ(write_readable_json(c.value, room).text, written.text) << c.rule;
    EXPECT_EQ(written.readable, c.readable) << c.rule;
    // Just DecodeError counts as a refusal; another exception would escape the loop and fail the
    // test.
    bool reads = true;
    try {
      parse_json(written.text);
    } catch (const DecodeError&) {
      reads = false;
    }
    EXPECT_EQ(reads, c.readable) << c.rule;
  }
}

}  // namespace
}  // namespace qm::json
