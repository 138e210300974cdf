#include "json/canonical_copy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "json/decode_error.h"
#include "json/member_keys.h"
#include "json/value.h"
#include "json/writer.h"
#include "record_fixtures.h"

namespace qm::json {
namespace {

// What the copy must equal: the text parsed into a tree and the tree written, or the parser's error.
std::string through_a_tree(std::string_view text) {
  try {
    return write_json(parse_json(text));
  } catch (const DecodeError& e) {
    return "error: " + e.text();
  }
}

std::string copied(std::string_view text) {
  std::string out = "[1,";
  try {
    append_canonical_json(out, text);
  } catch (const DecodeError& e) {
    EXPECT_EQ(out, "[1,") << "a refused text leaves the output as it was: " << text;
    return "error: " + e.text();
  }
  EXPECT_TRUE(out.starts_with("[1,")) << text;
  return out.substr(3);
}

std::string nested(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

TEST(CanonicalCopy, GivesTheBytesOfTheTreeAndTheErrorsOfTheParser) {
  const std::string cases[] = {
      // already canonical
      R"j({"cfi":"epubcfi(/6/4!/4/2/1:0)","currentLocation":12,"href":"c1.xhtml","progressPercent":12.5,"totalLocations":2400})j",
      R"([])", R"({})", "null", "true", "false", "7", R"("text")", "1.0", R"({"a":{"b":[1,{"c":null}]}})",
      // white space anywhere
      " {\"a\" : 1 ,\n\t\"b\" : [ 1 , 2 ] }\r\n ", "\t[\n]\n",
      // names out of order, repeated, or out of order only inside
      R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"a":1,"b":{"z":1,"y":[2]},"c":3})", R"([{"b":1,"a":2},{"a":1}])",
      R"({"a":1,"B":2})", R"({"é":1,"z":2})", R"({"z":1,"é":2})", R"({"":1,"a":2})",
      // escapes read and written again by the writer's own rule
      R"("\u00e9\/\ud83d\ude00\u0041\"\\\b\f\n\r\t\u001F\u007f")", R"({"\u0062":1,"a":2})", R"({"a\n":1,"a":2})",
      // numbers spelled differently from the writer, and at the edges of the integer kinds
      "-0", "1E5", "1.50", "0.1e1", "-1.5e-7", "1e400", "1e-400", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "01", "1.", "-",
      // refused texts
      "{", "", " ", "nul", "[1] [2]", R"({"a":1} x)", R"({"a":1,})", "[1,]", R"({"a" 1})", R"({1:2})",
      "\"\x01\"", "\"\xff\"", "\"\xc3\"", R"("\ud800")", R"("\udc00")", R"("\x")", "[1 2]", R"({"a":1 "b":2})",
      nested(127), nested(128),
  };
  for (const std::string& text : cases) EXPECT_EQ(copied(text), through_a_tree(text)) << text;
  EXPECT_EQ(copied(R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
  EXPECT_EQ(copied(R"({"a":1,"a":2})"), R"({"a":2})");
  EXPECT_EQ(copied(" {\"a\" : -0 }"), R"({"a":-0.0})");
  EXPECT_EQ(copied(nested(128)).substr(0, 30), "error: recursion limit exceeded");
}

TEST(CanonicalCopy, AnOutOfOrderObjectAfterAWrittenPartIsWrittenOnce) {
  std::string out = "x";
  append_canonical_json(out, R"([1,"two",{"a":[3],"c":1,"b":2}])");
  EXPECT_EQ(out, R"(x[1,"two",{"a":[3],"b":2,"c":1}])");
}

struct Upload {
  std::string source;  // read, never written
  std::string name;
  std::int64_t size = 0;
};
constexpr auto describe_record(RecordTag<Upload>) {
  return record<Upload>("Upload", Unknown::ignore, member("source", &Upload::source).read_only(),
                        member("name", &Upload::name), member("size", &Upload::size));
}

TEST(MemberKeyFragments, EachWrittenMemberWithItsPunctuation) {
  static constexpr auto keys = member_key_fragments<fixture::Hlc>();
  static_assert(keys.size() == 3);
  EXPECT_EQ(keys.of("wallMs"), R"({"wallMs":)");
  EXPECT_EQ(keys[1], R"(,"counter":)");
  EXPECT_EQ(keys.of("deviceId"), R"(,"deviceId":)");

  static constexpr auto upload = member_key_fragments<Upload>();
  static_assert(upload.size() == 2, "a read-only member is never written");
  EXPECT_EQ(upload.of("name"), R"({"name":)");
  EXPECT_EQ(upload.of("size"), R"(,"size":)");
}

}  // namespace
}  // namespace qm::json
