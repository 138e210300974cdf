#include "json/writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "json/value.h"

namespace qm::json {
namespace {

TEST(JsonWriter, Escaping) {
  struct Case {
    const char* rule;
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"quote, backslash, tab, U+0001", "a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
      {"named control escapes", "\b\f\n\r", R"("\b\f\n\r")"},
      {"other controls in lower-case hex", std::string("\x00\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
      {"solidus, DEL and non-ASCII unchanged", "/\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"/\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped_string(out, c.text);
    EXPECT_EQ(out, c.written) << c.rule;
  }
}

// Long texts are passed over 32 and eight bytes at a time: every byte that needs an escape is found at
// every place in and around such a block or word, and the bytes next to it that need none (U+0020,
// U+007F, non-ASCII) are never taken for one.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongText) {
  const std::pair<char, std::string_view> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  const std::string plain = "abc \x7f\xc3\xa9xyz 0123456789!";
  for (const auto& [byte, escaped] : escapes) {
    for (std::size_t at = 0; at < 3 * plain.size(); ++at) {
      std::string text = plain + plain + plain;
      text[at] = byte;
      std::string expected = "\"" + text.substr(0, at) + std::string(escaped) + text.substr(at + 1) + "\"";
      std::string out;
      append_escaped_string(out, text);
      EXPECT_EQ(out, expected) << static_cast<int>(byte) << " at " << at;
    }
  }
  std::string out;
  append_escaped_string(out, "  \x7f\x7f\xff\x80 ~~}}!! ");
  EXPECT_EQ(out, "\"  \x7f\x7f\xff\x80 ~~}}!! \"");
  // A whole block of any one byte value: escaped every time exactly when a single one is.
  for (int b = 0; b < 256; ++b) {
    std::string one;
    append_escaped_string(one, std::string(1, static_cast<char>(b)));
    const std::string each = one.substr(1, one.size() - 2);
    std::string expected = "\"";
    for (int i = 0; i < 40; ++i) expected += each;
    std::string block;
    append_escaped_string(block, std::string(40, static_cast<char>(b)));
    EXPECT_EQ(block, expected + "\"") << b;
  }
}

TEST(JsonWriter, RecordsInDeclarationOrderValuesSorted) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("zeta");
  w.int64(std::numeric_limits<std::int64_t>::min());
  w.key("alpha");
  w.uint64(std::numeric_limits<std::uint64_t>::max());
  w.key("list");
  w.begin_array();
  w.end_array();
  w.key("map");
  w.begin_object();
  w.end_object();
  w.key("d");
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.key("none");
  w.null();
  w.key("any");
  w.value(parse_json(R"({"b":1,"a":2,"B":3})"));
  w.key("raw");
  w.raw(R"({"z":1, "a":2})");
  w.key("t");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(out,
            R"({"zeta":-9223372036854775808,"alpha":18446744073709551615,"list":[],"map":{},"d":null,)"
            R"("none":null,"any":{"B":3,"a":2,"b":1},"raw":{"z":1, "a":2},"t":true})");
}

TEST(JsonWriter, ValueIntegersStayIntegers) {
  nlohmann::json v = {{"i", 5}, {"f", 5.0}, {"n", -3}, {"u", 7u}};
  EXPECT_EQ(write_json(v), R"({"f":5.0,"i":5,"n":-3,"u":7})");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(write_json(o), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace qm::json
