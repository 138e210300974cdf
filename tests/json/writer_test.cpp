#include "json/writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/value.h"

namespace qm::json {
namespace {

// Whether a byte outside ASCII went in, as the hosts read it to skip checking a reply again: a string's or
// a key's byte, and a raw text's, which the writer copies without looking at it.
TEST(JsonWriter, KnowsWhetherItWroteAByteOutsideAscii) {
  struct Case {
    const char* what;
    std::function<void(Writer&)> write;
    bool non_ascii;
  };
  const Case cases[] = {
      {"ASCII keys, strings and numbers",
       [](Writer& w) {
         w.begin_object();
         w.key("a");
         w.string("b~");
         w.key("n");
         w.f64(1.5);
         w.end_object();
       },
       false},
      {"a string beyond ASCII", [](Writer& w) { w.string("caf\xc3\xa9"); }, true},
      {"a string that is not UTF-8", [](Writer& w) { w.string("caf\xe9"); }, true},
      {"a key beyond ASCII",
       [](Writer& w) {
         w.begin_object();
         w.key("\xc3\xa9");
         w.null();
         w.end_object();
       },
       true},
      {"a raw text holding such a byte",
       [](Writer& w) {
         w.begin_array();
         w.raw("\"caf\xe9\"");
         w.end_array();
       },
       true},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w(out);
    c.write(w);
    EXPECT_EQ(w.wrote_non_ascii(), c.non_ascii) << c.what;
  }
}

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

// Long texts are passed over eight bytes at a time: every byte that needs an escape is found at every
// place in and around such a word, and the bytes next to it that need none (U+0020, U+007F, non-ASCII)
// are never taken for one.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongText) {
  const std::pair<char, std::string_view> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const auto& [byte, escaped] : escapes) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text = "abc \x7f\xc3\xa9xyz 0123456789!";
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
}

// Several bytes to escape within one word, and plain bytes right above one that the word test could
// take for one ('#' and '!' next to '"', U+0001 next to U+0000, ']' next to '\\'): texts of every length
// up to 40 over such an alphabet, against a byte-at-a-time escaper.
TEST(JsonWriter, EscapesCrowdedWords) {
  const auto escaped_slowly = [](std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
      else out += ch;
    }
    return out + "\"";
  };
  const std::string alphabet("\"#!\\]\x00\x01\x1f \x7f\xc3\xa9" "a\n\t", 15);
  std::uint32_t seed = 12345;
  for (std::size_t length = 0; length <= 40; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        text += alphabet[(seed >> 16) % alphabet.size()];
      }
      std::string out = "x";
      append_escaped_string(out, text);
      ASSERT_EQ(out, "x" + escaped_slowly(text)) << length << " " << round;
    }
  }
}

// Long plain runs are taken sixteen and eight bytes at a time: one byte to escape at every place of a
// text of plain bytes on both sides of ASCII (bytes at and above 0x80 are plain, and must not be taken for
// controls), and one right at the edges of the 4 KiB steps of a long text.
TEST(JsonWriter, EscapesOneByteAtEveryPlaceOfLongPlainRuns) {
  const std::string plain = "n\xe9 ~\x7f\xff\x80!#]\x20";
  for (const std::size_t length : {std::size_t{70}, std::size_t{8200}}) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += plain[i % plain.size()];
    std::vector<std::size_t> places;
    if (length < 100) {
      for (std::size_t at = 0; at < length; ++at) places.push_back(at);
    } else {
      places = {0, 4095, 4096, 4097, 8191, 8192, length - 1};
    }
    for (const std::size_t at : places) {
      for (const char byte : {'"', '\\', '\x01', '\x1f'}) {
        std::string with = text;
        with[at] = byte;
        const std::string escaped = byte == '"' ? "\\\"" : byte == '\\' ? "\\\\" : byte == '\x01' ? "\\u0001" : "\\u001f";
        std::string out = "x";
        append_escaped_string(out, with);
        ASSERT_EQ(out, "x\"" + with.substr(0, at) + escaped + with.substr(at + 1) + "\"") << length << " " << at;
      }
    }
  }
}

// Runs of one byte value, for every value: escaped exactly as a single one is, whether the run is
// shorter than a vector block, a few blocks long, or longer than one step of the writer (4096 bytes).
TEST(JsonWriter, EscapesRunsOfEveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    std::string one;
    append_escaped_string(one, std::string(1, static_cast<char>(b)));
    const std::string each = one.substr(1, one.size() - 2);
    for (const std::size_t length : {std::size_t{15}, std::size_t{40}, std::size_t{5000}}) {
      std::string expected = "\"";
      for (std::size_t i = 0; i < length; ++i) expected += each;
      std::string run = "x";
      append_escaped_string(run, std::string(length, static_cast<char>(b)));
      ASSERT_EQ(run, "x" + expected + "\"") << b << " " << length;
    }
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
