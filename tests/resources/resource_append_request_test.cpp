// The request check of resource_append: which header values name an id and an offset, which bodies are
// a chunk, and the order in which the three checks answer.
#include "resources/resource_append_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "resources/resource_test_support.h"
#include "support/test_support.h"

namespace qm::resources {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Body = std::variant<nlohmann::json, std::vector<std::uint8_t>>;
using testing_support::error_of;

using testing::kGone;
const CommandError kNoOffset("ui/invalid-target", "Missing resource offset");
const CommandError kNotBinary("ui/invalid-target", "Resource append requires a binary body");

TEST(ResourceAppendRequest, OffsetTexts) {
  struct Case {
    std::string text;
    // No value means that the text is refused as an offset.
    std::optional<std::uint64_t> offset;
  };
  // Plain decimal digits with at most one leading plus sign; leading zeros are fine. The largest
  // accepted value is 2^64 - 1. A minus sign is refused even for zero, and white space is not
  // trimmed on either side.
  const std::vector<Case> cases = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"+18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // one past the unsigned 64-bit range
      {"99999999999999999999999", std::nullopt},
      {"-0", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\t", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_resource_offset(c.text), c.offset) << '"' << c.text << '"';
}

TEST(ResourceAppendRequest, HeadersAndBodyInTheirOrder) {
  const std::vector<std::uint8_t> chunk{1, 2, 3};
  // Headers and body are taken by value because the call consumes the body; the rows of the table
  // keep theirs.
  const auto check = [](Headers headers, Body body) {
    return error_of([&] { resource_chunk_from_request(headers, std::move(body)); });
  };
  const Headers good = {{"x-resource-id", "r1"}, {"x-resource-offset", "+3"}};

  const ResourceChunk parsed = resource_chunk_from_request(good, chunk);
  EXPECT_EQ(parsed.id, "r1");
  EXPECT_EQ(parsed.offset, 3u);
  EXPECT_EQ(parsed.bytes, chunk);
  // Header names match in any letter case, and an empty binary body is still a chunk.
  const ResourceChunk any_case = resource_chunk_from_request(Headers{{"X-Resource-Id", ""}, {"X-RESOURCE-OFFSET", "0"}}, Body{std::vector<std::uint8_t>{}});
  EXPECT_EQ(any_case.id, "") << "an empty id is an id (found by no resource)";
  EXPECT_TRUE(any_case.bytes.empty());
  // Tab is the one control character shown to be allowed in an id, and ~ is the last printable
  // ASCII character. The rows below refuse a line feed and a byte beyond ASCII.
  EXPECT_EQ(resource_chunk_from_request(Headers{{"x-resource-id", "a\tb c~"}, {"x-resource-offset", "1"}}, chunk).id, "a\tb c~");

  struct Case {
    std::string rule;
    Headers headers;
    Body body;
    CommandError expected;
  };
  // Two rows are wrong in several ways at once and so fix the order. The first lacks an id and has
  // a bad offset and a JSON body, yet the id answers; the fourth lacks an offset and has a JSON
  // body, and the offset answers.
  const std::vector<Case> cases = {
      {"no id header (checked first)", {{"x-resource-offset", "bad"}}, nlohmann::json::object(), kGone},
      {"an id with a control character", {{"x-resource-id", "a\nb"}, {"x-resource-offset", "0"}}, chunk, kGone},
      {"an id beyond ASCII", {{"x-resource-id", "r\xc3\xa9"}, {"x-resource-offset", "0"}}, chunk, kGone},
      {"no offset header (before the body)", {{"x-resource-id", "r1"}}, nlohmann::json::object(), kNoOffset},
      {"an offset with a control character", {{"x-resource-id", "r1"}, {"x-resource-offset", "1\x7f"}}, chunk, kNoOffset},
      {"a negative offset", {{"x-resource-id", "r1"}, {"x-resource-offset", "-0"}}, chunk, kNoOffset},
      {"an empty offset", {{"x-resource-id", "r1"}, {"x-resource-offset", ""}}, chunk, kNoOffset},
      {"a JSON object body", good, nlohmann::json::object(), kNotBinary},
      {"a JSON byte array body", good, nlohmann::json::array({1, 2, 3}), kNotBinary},
      {"a raw body over 1 MiB", good, std::vector<std::uint8_t>(1'048'577), kNotBinary},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.headers, c.body), c.expected) << c.rule;
  // 1,048,576 bytes is exactly 1 MiB and passes; the last row above is one byte longer.
  EXPECT_EQ(resource_chunk_from_request(good, std::vector<std::uint8_t>(1'048'576)).bytes.size(), 1'048'576u);
}

}  // namespace
}  // namespace qm::resources
