/*
 * Checks that copying a JSON text straight to canonical form gives the same bytes as parsing it
 * into a tree and writing the tree, or the same error. Both routes are reduced to a string, so a
 * fixed table of texts and a seeded stream of random ones can be compared by plain equality. A few
 * literal expectations stand beside the comparisons, since two routes that were wrong in the same
 * way would still agree. The last test covers the key fragments, which carry the punctuation
 * before each written member.
 */
#include "json/canonical_copy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <random>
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
  // No JSON text starts with "error: ", so a refusal can't be mistaken for written output when the
  // two strings are compared.
  try {
    return write_json(parse_json(text));
  } catch (const DecodeError& e) {
    return "error: " + e.text();
  }
}

// Appends after a non-empty prefix, so a copy that cleared the output, or undid a failure back to
// empty instead of to its starting length, is caught. The three prefix characters are cut off
// again before the result is returned.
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

// Arrays within arrays: nested(2) is "[[]]". The count must not be negative, as the cast would
// turn it into a huge length.
std::string nested(int levels) {
  const auto n = static_cast<std::size_t>(levels);
  return std::string(n, '[') + std::string(n, ']');
}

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
      // texts the one-pass check takes as they are, and near misses it leaves to the reader
      "0.0", "-0.0", "0.5", "0.05", "0.00001", "0.000001", "0.00012", "1.10", "100.0", "100.00", "12345678901234.5",
      "123456789012345.6", "999999999999999.0", "1234567890123456.0", "0.1234567890123456", "9999999999999999999",
      "10000000000000000000", "-999999999999999999", "-1000000000000000000", "1e-5", "1E+2", "-0.5e0",
      R"("\u0008")", R"("\u000b")", R"("\u001f")", R"("\u001F")", R"("\u0020")", R"("\u0100")", R"("\t\"\\")",
      R"({"z":1,"é":2})", R"({"a":1,"a\u0000":2})", R"({"a\t":1,"a":2})", "[null,true,false]", "[nul]", "[tru]",
      "\"\xf0\x9f\x98\x80 \xe2\x82\xac\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "[1,\"\xc3\\n\"]", R"({"a":[]})",
      R"({"a":{}})", "[[],{}]", R"({"a":1,})", R"({"a":1}})", "[1]]", R"({"a"})", R"({"a":})", "[,1]", R"(["a",])",
  };
  for (const std::string& text : cases) EXPECT_EQ(copied(text), through_a_tree(text)) << text;
  // Literal results pin the rules themselves: names are sorted, the last of two equal names wins,
  // and -0 keeps its sign by becoming a floating number.
  EXPECT_EQ(copied(R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
  EXPECT_EQ(copied(R"({"a":1,"a":2})"), R"({"a":2})");
  EXPECT_EQ(copied(" {\"a\" : -0 }"), R"({"a":-0.0})");
  EXPECT_TRUE(copied(nested(128)).starts_with("error: recursion limit exceeded")) << copied(nested(128));
}

// Values of every kind written canonically, then spoiled by a few edits: the copy of each text is what a
// tree gives, or the same error.
TEST(CanonicalCopy, AgreesWithTheTreeOnWrittenAndSpoiledTexts) {
  // The fixed seed lets a failing text be met again on the next run.
  std::mt19937_64 gen(7);
  // Gives 0 to n - 1, so n must not be zero.
  const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(gen() % n); };
  const std::string texts[] = {"a", "z", "é", "😀", "\"", "\\", "\n", "\x01", "/", "\x7f", " ", "cfi", ""};
  const auto text = [&] {
    std::string s;
    for (std::size_t n = pick(4); n > 0; --n) s += texts[pick(std::size(texts))];
    return s;
  };
  // A std::function because the lambda has to call itself by name.
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    // Cases 6 and 7 are the containers. From depth 5 on only 0 to 5 can be drawn, which ends the
    // recursion.
    switch (pick(depth > 4 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // A random shift spreads the values over all magnitudes, where unshifted draws would nearly
      // all be huge.
      case 2: return gen() >> pick(64);
      // Shifting by at least one bit keeps the value within int64_t, so neither the cast nor the
      // negation can overflow.
      case 3: return -static_cast<std::int64_t>(gen() >> (1 + pick(63)));
      case 4: {
        // Setting the lowest bit of the divisor keeps it from being zero.
        const double d[] = {static_cast<double>(pick(100000)) / 100, static_cast<double>(pick(1000)) * 1e-6,
                            static_cast<double>(gen()) / static_cast<double>(gen() | 1), 1.0 / 3};
        return pick(5) == 0 ? -d[pick(4)] : d[pick(4)];
      }
      case 5: return text();
      case 6: {
        nlohmann::json a = nlohmann::json::array();
        for (std::size_t n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        // Equal names overwrite each other, so an object may end with fewer members than were
        // drawn.
        for (std::size_t n = pick(5); n > 0; --n) o[text()] = value(depth + 1);
        return o;
      }
    }
  };
  const std::string edits[] = {" ", ",", "}", "]", "{", "\"", "\\", R"(\u00e9)", R"(\/)", R"(\u0008)", "0",
                               "-", ".", "E+2", "\xff", "\xc3", "null", ":"};
  for (int i = 0; i < 3000; ++i) {
    const std::string written = write_json(value(0));
    // Text from the writer is already canonical, so the copy must return it unchanged.
    ASSERT_EQ(copied(written), written);
    for (int e = 0; e < 3; ++e) {
      // Each round starts again from the written text, so a spoiled text is never more than two
      // edits away from a valid one.
      std::string spoiled = written;
      for (std::size_t k = 1 + pick(2); k > 0; --k) {
        // Counts bytes, not characters, so an edit can split a UTF-8 sequence. The position may
        // equal the size: nothing can be erased there, and the edit becomes an insertion at the
        // end.
        const std::size_t at = pick(spoiled.size() + 1);
        if (pick(3) == 0 && at < spoiled.size()) spoiled.erase(at, 1);
        else spoiled.insert(at, edits[pick(std::size(edits))]);
      }
      // A spoiled text may still be valid, for example after an added space, so the tree decides
      // whether an error is due.
      ASSERT_EQ(copied(spoiled), through_a_tree(spoiled)) << spoiled;
    }
  }
}

// The disorder shows only at "b", after the array's first items and two members of the object have
// gone by. Nothing before it may be lost or appear twice, and the caller's "x" must stay.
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

// The first written member's fragment opens the object and later ones start with a comma, so a
// writer needs to add just the values and the closing brace.
TEST(MemberKeyFragments, EachWrittenMemberWithItsPunctuation) {
  static constexpr auto keys = member_key_fragments<fixture::Hlc>();
  static_assert(keys.size() == 3);
  EXPECT_EQ(keys.of("wallMs"), R"({"wallMs":)");
  EXPECT_EQ(keys[1], R"(,"counter":)");
  EXPECT_EQ(keys.of("deviceId"), R"(,"deviceId":)");

  static constexpr auto upload = member_key_fragments<Upload>();
  static_assert(upload.size() == 2, "a read-only member is never written");
  // "source" is declared first but has no fragment, so the opening brace passes to "name"; a comma
  // there would make the object invalid.
  EXPECT_EQ(upload.of("name"), R"({"name":)");
  EXPECT_EQ(upload.of("size"), R"(,"size":)");
}

}  // namespace
}  // namespace qm::json
