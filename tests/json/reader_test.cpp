/*
 * Tests the strict JSON reader: which texts it refuses, with what message and position, and what
 * values it builds from those it takes. Malformed inputs go through parse_json on the whole text,
 * complete_value_start, and a Reader fed piecemeal from a TrickleSource, and the three have to
 * agree. Reading an array by hand follows a fixed order of calls, from peek_value_start through
 * begin_nested, the elements, end_seq and end_nested to finish. The closing tests cover
 * value_equal and check that texts come back unchanged from parse_json and write_json.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "json/value.h"
#include "json/writer.h"
#include "support/trickle_source.h"

namespace qm::json {
namespace {

using testing_support::TrickleSource;

// Gives the error as text so that a table can compare it. The marker at the end equals no expected
// message, so an input that is wrongly accepted shows up as a mismatch.
std::string parse_error_text(const std::string& input) {
  try {
    parse_json(input);
  } catch (const DecodeError& e) {
    return e.text();
  }
  return "(no error)";
}

std::string streamed_error_text(const std::string& input, std::size_t chunk) {
  TrickleSource src(input, chunk);
  Reader r(src, chunk);
  try {
    r.read_value<nlohmann::json>();
    // read_value ends with the value itself; finish is what notices characters after it, as in
    // {}x.
    r.finish();
  } catch (const DecodeError& e) {
    return e.text();
  }
  return "(no error)";
}

struct ErrorCase {
  const char* rule;
  std::string input;
  std::string expected;
};

// Columns count bytes and go back to 0 after a line feed. An unexpected character is reported at
// its own column, so the x in {}x is at 3, while an input that ends early gives the column of its
// last byte, or 0 if it is empty. Invalid UTF-8 is reported at the closing quote instead of at the
// bad byte.
TEST(JsonReader, ErrorTextsWithPositions) {
  // Two positions need arithmetic. A 2 followed by 309 zeros is above the largest double, about
  // 1.8e308, and its last digit sits at column 311 because of the bracket before it. An object
  // level takes five bytes up to its colon, so 127 levels fill 635 bytes and the brace that opens
  // level 128 is at column 636.
  const ErrorCase cases[] = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \t\r", "EOF while parsing a value at line 1 column 3"},
      {"trailing characters", "{}x", "trailing characters at line 1 column 3"},
      {"trailing after newline", "1\n x", "trailing characters at line 2 column 2"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"eof after key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"eof in array", "[", "EOF while parsing a list at line 1 column 1"},
      {"eof in object", "{", "EOF while parsing an object at line 1 column 1"},
      {"eof after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"eof in string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"eof in literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"misspelt literal", "nulx", "expected ident at line 1 column 4"},
      {"misspelt true", "tru ", "expected ident at line 1 column 4"},
      {"no value", "x", "expected value at line 1 column 1"},
      {"no value in array", "[1,}", "expected value at line 1 column 4"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"unknown escape", R"("\q")", "invalid escape at line 1 column 3"},
      {"bad hex digit", R"("\u12G4")", "invalid escape at line 1 column 7"},
      {"short hex escape", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"no fraction digits", "1.x", "invalid number at line 1 column 3"},
      {"eof after point", "1.", "EOF while parsing a value at line 1 column 2"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus then letter", "-x", "invalid number at line 1 column 2"},
      {"eof in exponent", "1e", "EOF while parsing a value at line 1 column 2"},
      {"no exponent digits", "1e+x", "invalid number at line 1 column 4"},
      {"too large", "1e400", "number out of range at line 1 column 5"},
      {"too large mantissa", "[2" + std::string(309, '0') + "]", "number out of range at line 1 column 311"},
      {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"high surrogate then non-low", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"high surrogate then text", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"high surrogate at end", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"high surrogate then other escape", R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"invalid utf-8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"overlong utf-8", "[\"\xc0\xaf\"]", "invalid unicode code point at line 1 column 5"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"position on third line", "[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
      {"128 nested arrays", std::string(128, '[') + std::string(128, ']'),
       "recursion limit exceeded at line 1 column 128"},
      {"128 nested objects", [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "{\"a\":";
         return s;
       }(),
       "recursion limit exceeded at line 1 column 636"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error_text(c.input), c.expected) << c.rule;
    // What only vets a text refuses it alike.
    EXPECT_EQ(complete_value_start(c.input), std::nullopt) << c.rule;
    // The streaming reader gives the same texts and positions whatever the chunking.
    for (std::size_t chunk : {1u, 2u, 3u, 7u})
      EXPECT_EQ(streamed_error_text(c.input, chunk), c.expected) << c.rule << " chunk " << chunk;
  }
}

TEST(JsonReader, NestingUpTo127LevelsIsRead) {
  // 127 levels is the deepest nesting the reader takes; one more is refused in the error table
  // above.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(parse_json(deep));
  EXPECT_EQ(write_json(parse_json(deep)), deep);
}

TEST(JsonReader, CompleteValueStartNamesTheFirstByteOfAWholeValue) {
  // The result is the first byte after leading whitespace, but it is given just for a text that is
  // valid to its end: [1,] yields nullopt in the error table.
  const std::pair<std::string, char> cases[] = {
      {"{} ", '{'}, {" \t\r\n[1,{\"a\":null}]", '['}, {R"("\u00e9")", '"'}, {"-0", '-'}, {"17", '1'},
      {"true", 't'}, {"false\n", 'f'}, {"null", 'n'}, {std::string(127, '[') + std::string(127, ']'), '['}};
  for (const auto& [text, start] : cases) EXPECT_EQ(complete_value_start(text), start) << text;
}

TEST(JsonReader, NumberKindsStayApart) {
  struct Case {
    const char* text;
    nlohmann::json::value_t kind;
    const char* written;
  };
  using T = nlohmann::json::value_t;
  // An integer keeps an integer kind while it fits in 64 bits: 18446744073709551615 is 2^64 - 1
  // and stays unsigned, one more becomes a float, and so does a value below -2^63. -0 is a float
  // because integers have no negative zero. Magnitudes too small for a double become zero with the
  // sign kept, whereas 1e400 is an error.
  const Case cases[] = {
      {"0", T::number_unsigned, "0"},
      {"-0", T::number_float, "-0.0"},
      {"1.0", T::number_float, "1.0"},
      {"1e2", T::number_float, "100.0"},
      {"5", T::number_unsigned, "5"},
      {"-1", T::number_integer, "-1"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e+18"},
      {"1e-400", T::number_float, "0.0"},
      {"-1e-400", T::number_float, "-0.0"},
      {"0e99999999999", T::number_float, "0.0"},
      {"1E+2", T::number_float, "100.0"},
      {"0.1", T::number_float, "0.1"},
  };
  for (const auto& c : cases) {
    const nlohmann::json v = parse_json(c.text);
    // The kind is compared directly because == between JSON numbers would let an integer pass for
    // a float.
    EXPECT_EQ(v.type(), c.kind) << c.text;
    EXPECT_EQ(write_json(v), c.written) << c.text;
  }
}

TEST(JsonReader, StringsAndEscapes) {
  EXPECT_EQ(parse_json(R"("a\"\\\/\b\f\n\r\t")").get<std::string>(), "a\"\\/\b\f\n\r\t");
  // The escapes d83d and de00 form one surrogate pair for U+1F600 and must join into the four
  // bytes F0 9F 98 80, not two sequences of three bytes.
  EXPECT_EQ(parse_json(R"("\u00e9\u20ac\ud83d\ude00")").get<std::string>(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // The expected string is built by length, since a literal holding a zero byte would convert to
  // an empty string.
  EXPECT_EQ(parse_json(R"("\u0000")").get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(parse_json("\"caf\xc3\xa9\"").get<std::string>(), "caf\xc3\xa9");
  // A member name repeated in the text keeps its last value.
  EXPECT_EQ(write_json(parse_json(R"({"a":1,"a":2})")), R"({"a":2})");
}

TEST(JsonReader, LongStringsFindWhatEndsAPlainRunWhereverItFalls) {
  // Plain bytes are passed over sixteen at a time: an escape, a raw control byte or a non-ASCII byte
  // must be found at every offset within and after such a block, in one buffer and across refills.
  constexpr std::size_t kAfter = 23;
  // Offsets 0 to 40 cover two whole blocks of sixteen and part of a third.
  for (std::size_t k = 0; k <= 40; ++k) {
    const std::string before(k, 'a'), after(kAfter, 'b');
    const std::string quoted = "\"" + before;
    EXPECT_EQ(parse_json(quoted + "\\n" + after + "\"").get<std::string>(), before + "\n" + after) << k;
    EXPECT_EQ(parse_json(quoted + "\xc3\xa9" + after + "\"").get<std::string>(), before + "\xc3\xa9" + after) << k;
    const std::string control = quoted + "\x01" + after + "\"";
    // The opening quote is column 1 and k letters follow, so the control byte is at k + 2.
    const std::string control_error = "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                      std::to_string(k + 2);
    const std::string utf8 = quoted + "\xff" + after + "\"";
    // This error is placed at the closing quote, which comes after the opening quote, k letters,
    // the bad byte and 23 more letters: for k = 0 that is column 26.
    const std::string utf8_error = "invalid unicode code point at line 1 column " + std::to_string(k + kAfter + 3);
    EXPECT_EQ(parse_error_text(control), control_error) << k;
    EXPECT_EQ(parse_error_text(utf8), utf8_error) << k;
    // The chunk sizes lie below and above the block of sixteen, so refills cut the plain run at
    // different places.
    for (std::size_t chunk : {5u, 17u}) {
      EXPECT_EQ(streamed_error_text(control, chunk), control_error) << k << " chunk " << chunk;
      EXPECT_EQ(streamed_error_text(utf8, chunk), utf8_error) << k << " chunk " << chunk;
    }
  }
}

TEST(JsonReader, OrderedValuesKeepDocumentOrder) {
  // The same text goes through both parsers. The sorted names in the second result come from the
  // value type and not from write_json, which leaves z before a in the first.
  EXPECT_EQ(write_json(parse_ordered_json(R"({"z":1,"a":[true,null]})")), R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(write_json(parse_json(R"({"z":1,"a":[true,null]})")), R"({"a":[true,null],"z":1})");
}

TEST(JsonReader, StreamsElementsOfALargeArray) {
  std::string doc = "[";
  for (int i = 0; i < 1000; ++i) doc += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + "}";
  doc += "]\n";
  TrickleSource src(doc, 5);
  Reader r(src, 16);
  // The value has to be known to be an array before begin_nested enters it; end_seq and end_nested
  // then close it in that order, and finish accepts the line feed left after the bracket.
  ASSERT_EQ(r.peek_value_start(), '[');
  r.begin_nested();
  std::uint64_t sum = 0;
  // first is true for the element that has no comma before it, and the loop leaves it to
  // next_element to change it. Elements are read and dropped one by one, so the array as a whole
  // is not held in memory as a value.
  for (bool first = true; r.next_element(first);) sum += r.read_value<nlohmann::json>()["n"].get<std::uint64_t>();
  r.end_seq();
  r.end_nested();
  r.finish();
  // 0 to 999 add up to 499500; losing or repeating an element other than 0 would change the sum.
  EXPECT_EQ(sum, 999u * 1000u / 2);
}

TEST(JsonReader, InvalidTypeHereNamesTheValue) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Scalars are read before the message is made, so they show their value and the column of their
  // last byte, 4 for null. Arrays and objects are named without being read, which leaves the
  // column at 0. A character that starts no value gives the ordinary syntax error instead.
  const Case cases[] = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {" 5", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {"-7", "invalid type: integer `-7`, expected a string at line 1 column 2"},
      {"5.0", "invalid type: floating point `5.0`, expected a string at line 1 column 3"},
      {"1e16", "invalid type: floating point `1e+16`, expected a string at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {R"("a\"b")", "invalid type: string \"a\\\"b\", expected a string at line 1 column 6"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
      {"{}", "invalid type: map, expected a string at line 1 column 0"},
      {"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    // Moves past leading whitespace to the value that invalid_type_here then describes.
    r.peek_value_start();
    EXPECT_EQ(r.invalid_type_here("a string").text(), c.expected) << c.input;
  }
}

TEST(JsonValue, EqualityKeepsIntegersAndFloatsApart) {
  using nlohmann::json;
  EXPECT_FALSE(value_equal(json(1), json(1.0)));
  EXPECT_TRUE(json(1) == json(1.0));  // why value_equal exists
  // Signed and unsigned are two storage kinds for the same integer, so they compare by value.
  EXPECT_TRUE(value_equal(json(1), json(1u)));
  EXPECT_TRUE(value_equal(parse_json(R"({"a":[1,2.5,"x",null]})"), parse_json(R"({ "a" : [1, 2.5, "x", null] })")));
  EXPECT_FALSE(value_equal(parse_json("[1]"), parse_json("[1.0]")));
  // == on doubles holds 0.0 and -0.0 equal, yet they are written differently, so value_equal keeps
  // them apart.
  EXPECT_FALSE(value_equal(parse_json("0.0"), parse_json("-0.0")));
  EXPECT_FALSE(value_equal(parse_json(R"({"a":1})"), parse_json(R"({"b":1})")));
  // -1 and 18446744073709551615 share the same 64 bits, so comparing them after a cast to one type
  // would call them equal.
  EXPECT_FALSE(value_equal(json(-1), json(18446744073709551615u)));
}

TEST(JsonValue, RoundTripsEveryKind) {
  // These texts are already in the form write_json produces, with member names in byte order (B
  // before a), shortest digits and escapes just where needed. A text such as 1e2 would come back
  // as 100.0 and fail the comparison.
  const char* texts[] = {
      "null", "true", "false", "0", "18446744073709551615", "-9223372036854775808", "-0.0", "1.5",
      "1e+16", "5e-324", "1.7976931348623157e+308", R"("")", R"("a\"b\\c\n\u0001/\u001f")",
      "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"", "[]", "{}", R"([1,[2,[3,{}]],{"":null}])",
      R"({"B":1,"a":{"x":[true,false]},"b":"\t"})",
  };
  for (const char* t : texts) {
    const auto v = parse_json(t);
    EXPECT_EQ(write_json(v), t);
    EXPECT_TRUE(value_equal(parse_json(write_json(v)), v)) << t;
  }
}

}  // namespace
}  // namespace qm::json
