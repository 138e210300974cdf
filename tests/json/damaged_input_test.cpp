// Damaged JSON text against the record decoder: every truncation and many byte substitutions of a valid
// record must end in a positioned DecodeError (or a valid decode), on the in-memory and streaming readers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json/decode.h"
#include "json/record_fixtures.h"
#include "support/trickle_source.h"

namespace qm::json {
namespace {

using namespace fixture;
using testing_support::TrickleSource;

// One line of plain ASCII, with escapes kept literal by the raw string, so a byte offset is also a
// column number.
const std::string kValid =
    R"({"id":"e\u00e91","type":"t","hlc":{"wallMs":1700000000000,"counter":-3,"deviceId":"d"},"schemaVersion":1,)"
    R"("origin":null,"payload":{"a":[1,2.5e-3,true,false,null,"x\"y"],"b":{}},"extra":[{"z":[]}]})";

// Returns an empty string when decoding succeeds, so two readers agree when both succeed or both
// fail with equal text. Each DecodeError caught here is also checked for a position.
std::string decode_error_text(std::string_view text, bool streamed) {
  try {
    if (streamed) {
      TrickleSource src(std::string(text), 3);
      Reader r(src, 3);
      decode_json<EventRow>(r);
      r.finish();
    } else {
      decode_json<EventRow>(text);
    }
  } catch (const DecodeError& e) {
    EXPECT_TRUE(e.has_position()) << e.text();
    return e.text();
  }
  return "";
}

TEST(DamagedInput, ValidRecordDecodes) {
  EXPECT_EQ(decode_error_text(kValid, false), "");
  EXPECT_EQ(decode_error_text(kValid, true), "");
}

TEST(DamagedInput, EveryTruncationIsAnEofErrorAtTheEnd) {
  // The record is an object, so each shorter prefix, the empty one included, is incomplete. The
  // error must point at the end of the input: a prefix of 10 bytes fails at column 10.
  for (std::size_t len = 0; len < kValid.size(); ++len) {
    const std::string_view prefix(kValid.data(), len);
    const std::string text = decode_error_text(prefix, false);
    EXPECT_NE(text.find("EOF while parsing"), std::string::npos) << len << ": " << text;
    EXPECT_TRUE(text.ends_with(" at line 1 column " + std::to_string(len))) << len << ": " << text;
    EXPECT_EQ(decode_error_text(prefix, true), text) << len;
  }
}

TEST(DamagedInput, SubstitutedBytesGivePositionedErrors) {
  for (std::size_t i = 0; i < kValid.size(); ++i) {
    for (char c : {'x', '\0', '"', ']', '}', ',', '\\', '\xff', '9'}) {
      std::string damaged = kValid;
      damaged[i] = c;
      // Some substitutions still leave valid JSON, such as a 9 in place of another digit, so the
      // test asks only that both readers agree.
      EXPECT_EQ(decode_error_text(damaged, true), decode_error_text(damaged, false)) << i << " " << int(c);
    }
  }
}

}  // namespace
}  // namespace qm::json
