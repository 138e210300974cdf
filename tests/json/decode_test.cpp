/*
 * Pins what the record decoder accepts and the exact wording of its errors on three routes: JSON
 * text, a parsed value, and buffered content converted from such a value. The helpers value_error,
 * text_error and content_error each run one route and return the failure text, and tables of Case
 * rows feed them. Text errors usually end with a line and column; the other routes give none. The
 * tests go from plain records in object and array form through integers, long strings and nesting
 * to tagged unions, enums, pairs and maps, with a small union of memberless variants declared near
 * the end.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "json/content.h"
#include "json/encode.h"
#include "json/value.h"
#include "json/record_fixtures.h"

namespace qm::json {
namespace {

using namespace fixture;

// The failure text of decoding `input` as T on one path.
template <class T>
std::string value_error(const std::string& input) {
  try {
    decode_value<T>(parse_json(input));
  } catch (const DecodeError& e) {
    return e.text();
  }
  return "(no error)";
}
template <class T>
std::string text_error(const std::string& input) {
  try {
    decode_json<T>(input);
  } catch (const DecodeError& e) {
    return e.text();
  }
  return "(no error)";
}
// The content is built from a parsed value, so its members come in the same sorted order, and
// repeated names are already gone.
template <class T>
std::string content_error(const std::string& input) {
  try {
    decode_content<T>(content_from_value(parse_json(input)));
  } catch (const DecodeError& e) {
    return e.text();
  }
  return "(no error)";
}

// One table row: the rule goes into the failure message, and expected is the whole error text, or
// its beginning where a text error adds a position.
struct Case {
  const char* rule;
  const char* input;
  const char* expected;
};

// Exercises several rules at once: members out of declaration order, an explicit null, absent
// optional members, a nested record and an undeclared member.
const char* kEvent = R"({"payload":{"b":[1,2.0,"x"],"a":null},"id":"e1","type":"book.opened",
  "hlc":{"wallMs":1700000000000,"counter":2,"deviceId":"d-1"},"schemaVersion":1,"actorId":null,"future":{"x":1}})";

TEST(RecordDecoding, SameRecordFromValueTextAndContent) {
  const EventRow from_text = decode_json<EventRow>(kEvent);
  const EventRow from_value = decode_value<EventRow>(parse_json(kEvent));
  const EventRow from_content = decode_content<EventRow>(content_from_value(parse_json(kEvent)));
  EXPECT_EQ(from_text.id, "e1");
  EXPECT_EQ(from_text.hlc, (Hlc{1700000000000, 2, "d-1"}));
  EXPECT_EQ(from_text.schema_version, 1);
  EXPECT_FALSE(from_text.actor_id.has_value());
  EXPECT_FALSE(from_text.origin.has_value());
  EXPECT_TRUE(value_equal(from_text.payload, parse_json(R"({"a":null,"b":[1,2.0,"x"]})")));
  for (const EventRow* other : {&from_value, &from_content}) {
    EXPECT_EQ(other->id, from_text.id);
    EXPECT_EQ(other->hlc, from_text.hlc);
    EXPECT_EQ(other->schema_version, from_text.schema_version);
    EXPECT_TRUE(value_equal(other->payload, from_text.payload));
  }
  // The array form in declaration order decodes to the same record.
  const char* array_form = R"(["e1","book.opened",[1700000000000,2,"d-1"],1,null,null,null,null,null,
                              {"a":null,"b":[1,2.0,"x"]}])";
  // Position replaces the name at each level: hlc is an array as well, and payload has to be the
  // tenth element, after five nulls that hold the places of the members between.
  const EventRow from_array = decode_json<EventRow>(array_form);
  EXPECT_EQ(from_array.hlc, from_text.hlc);
  EXPECT_TRUE(value_equal(from_array.payload, from_text.payload));
  EXPECT_EQ(decode_value<EventRow>(parse_json(array_form)).id, "e1");
}

TEST(RecordDecoding, ObjectFormOrderOfFailures) {
  // The members present are decoded first, in name order, and only then are absent ones looked for
  // in declaration order. So the 5 in bookId wins over the missing id, and also over the 1 in
  // type, because bookId sorts before type.
  const Case cases[] = {
      {"a badly typed member before a missing one", R"({"bookId":5})",
       "invalid type: integer `5`, expected a string"},
      {"of two bad members the first by name", R"({"type":1,"bookId":5})",
       "invalid type: integer `5`, expected a string"},
      {"the first missing member in declaration order", R"({"text":"t"})", "missing field `id`"},
      {"then the next", R"({"id":"a","type":"t"})", "missing field `bookId`"},
      {"a required text refuses null", R"({"id":null})", "invalid type: null, expected a string"},
      {"null for the record", "null", "invalid type: null, expected struct Annotation"},
      {"number for the record", "7", "invalid type: integer `7`, expected struct Annotation"},
      {"string for the record", R"("x")", "invalid type: string \"x\", expected struct Annotation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Annotation>(c.input), c.expected) << c.rule;
    EXPECT_EQ(content_error<Annotation>(c.input), c.expected) << c.rule;
  }
  // Undeclared members: ignored by Annotation, refused by Probe with the list of names.
  EXPECT_EQ(value_error<Annotation>(
                R"({"id":"a","bookId":"b","type":"t","text":"x","createdAt":"c","updatedAt":"u","zzz":1})"),
            "(no error)");
  // Undeclared names are met in the same sorted walk: a comes before u8 and is refused first,
  // while in the next call u8 comes before zz and its bad value is what gets reported.
  EXPECT_EQ(value_error<Probe>(R"({"a":1,"u8":"bad"})"),
            "unknown field `a`, expected one of `u8`, `u16`, `u32`, `u64`, `usize`, `i32`, `i64`, `f64`");
  EXPECT_EQ(value_error<Probe>(R"({"u8":"bad","zz":1})"), "invalid type: string \"bad\", expected u8");
}

TEST(RecordDecoding, ArrayFormPositions) {
  // When the array ends early, members with defaults are filled in, and the length reported is the
  // position where a required member has no element. With three elements, members four to six take
  // defaults and the error says 6. With seven, the next three do and it says 10. Eleven elements
  // leave only the last member, which is required, so 11 is also the actual length.
  const Case annotation[] = {
      {"empty array", "[]", "invalid length 0, expected struct Annotation with 12 elements"},
      {"short array with defaults", R"(["a","b","c"])", "invalid length 6, expected struct Annotation with 12 elements"},
      {"ends inside the defaulted run", R"(["a","b","c",null,{"x":1}])",
       "invalid length 6, expected struct Annotation with 12 elements"},
      {"second run of defaults", R"(["a","b","c",null,null,null,"t"])",
       "invalid length 10, expected struct Annotation with 12 elements"},
      {"one short", R"(["a","b","c",null,null,null,"t",null,null,null,"c"])",
       "invalid length 11, expected struct Annotation with 12 elements"},
  };
  for (const auto& c : annotation) {
    EXPECT_EQ(value_error<Annotation>(c.input), c.expected) << c.rule;
    EXPECT_EQ(content_error<Annotation>(c.input), c.expected) << c.rule;
  }
  EXPECT_EQ(value_error<Memory>(R"(["m","s","k","c",0.5,3])"),
            "invalid length 8, expected struct Memory with 10 elements");
  EXPECT_EQ(value_error<Memory>(R"(["m","s","k","c",0.5,3,true,"x","c"])"),
            "invalid length 9, expected struct Memory with 10 elements");
  const Memory m = decode_value<Memory>(parse_json(
      R"({"id":"m","scope":"s","kind":"k","content":"c","importance":1,"evidenceCount":3,"createdAt":"c","updatedAt":"u"})"));
  EXPECT_FALSE(m.pinned);
  EXPECT_EQ(m.status, "active");
  EXPECT_EQ(m.importance, 1.0);  // an integer for a float member
  // The default covers an absent status only; an explicit null is still decoded as a string and
  // fails.
  EXPECT_EQ(value_error<Memory>(R"({"status":null})"), "invalid type: null, expected a string");
}

TEST(RecordDecoding, SurplusElementsOnEachPath) {
  // The routes see a surplus element differently. Text stops at column 10, where the fourth
  // element or the closing bracket stands, without counting further. A parsed value and buffered
  // content know their full length and report 4, each in its own words.
  EXPECT_EQ(text_error<Hlc>(R"([1,2,"d",4])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(text_error<Hlc>(R"([1,2,"d",])"), "trailing comma at line 1 column 10");
  EXPECT_EQ(value_error<Hlc>(R"([1,2,"d",4])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(content_error<Hlc>(R"([1,2,"d",4])"), "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(text_error<Hlc>("[1,2]"), "invalid length 2, expected struct Hlc with 3 elements at line 1 column 5");
  // A bad element is reported before a wrong length.
  EXPECT_EQ(value_error<Hlc>(R"([1,2,3,4])"), "invalid type: integer `3`, expected a string");
}

TEST(RecordDecoding, IntegerKinds) {
  // Wrong kind and wrong range are told apart: a float given for an integer is an invalid type
  // even when whole, and an integer out of range is an invalid value. 18446744073709551616 is one
  // above the u64 maximum, so the parser stores it as a double and it counts as a float.
  const Case cases[] = {
      {"whole float for an integer", R"({"i64":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {"2^63 for i64", R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-1 for u64", R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {"-1 for usize", R"({"usize":-1})", "invalid value: integer `-1`, expected usize"},
      {"300 for u8", R"({"u8":300})", "invalid value: integer `300`, expected u8"},
      {"65536 for u16", R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {"1.0 for u32", R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"1e2 for u32", R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {"above i32", R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"below i32", R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {"digits in a string", R"({"u16":"10"})", "invalid type: string \"10\", expected u16"},
      {"beyond 64 bits is a float", R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"boolean for f64", R"({"f64":true})", "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Probe>(c.input), c.expected) << c.rule;
    EXPECT_EQ(content_error<Probe>(c.input), c.expected) << c.rule;
    // Text errors add a position, so only the part before it is compared.
    EXPECT_EQ(text_error<Probe>(c.input).substr(0, std::string(c.expected).size()), c.expected) << c.rule;
  }
  // The limits themselves are accepted. An integer is fine for f64, although the reverse is
  // refused above, and the members left out here may be absent.
  const Probe p = decode_value<Probe>(parse_json(
      R"({"u8":255,"u64":18446744073709551615,"i64":-9223372036854775808,"i32":-2147483648,"f64":3})"));
  EXPECT_EQ(p.u8, 255);
  EXPECT_EQ(p.u64, 18446744073709551615u);
  EXPECT_EQ(p.i64, INT64_MIN);
  EXPECT_EQ(p.f64, 3.0);
  // Column 10 is the last digit of 300, the end of the value rather than its start.
  EXPECT_EQ(text_error<Probe>(R"({"u8": 300})"), "invalid value: integer `300`, expected u8 at line 1 column 10");
}

TEST(RecordDecoding, AHugeStringIsQuotedByItsFirstCharactersOnly) {
  // Up to 1,024 characters a value is quoted whole, as a person would write it.
  const std::string whole(1024, 'x');
  EXPECT_EQ(unexpected_string(whole), "string \"" + whole + "\"");
  // Beyond, its first 1,024 characters (not bytes) and an ellipsis after the quote.
  std::string accented;
  for (int i = 0; i < 1500; ++i) accented += "\xC3\xA9";
  // 1,500 two-byte characters make 3,000 bytes. Cutting at 1,024 characters keeps 2,048 bytes; a
  // limit in bytes would keep half of that.
  EXPECT_EQ(unexpected_string(accented), "string \"" + accented.substr(0, 2048) + "\"\u2026");
  const std::string huge(5'000'000, '7');
  const std::string expected = "invalid type: string \"" + huge.substr(0, 1024) + "\"\u2026, expected u16";
  EXPECT_EQ(value_error<Probe>(R"({"u16":")" + huge + "\"}"), expected);
  EXPECT_EQ(content_error<Probe>(R"({"u16":")" + huge + "\"}"), expected);
  // The column counts the real input, not the shortened quote: 8 characters before the string's
  // content, 5,000,000 digits and the closing quote make 5000009.
  EXPECT_EQ(text_error<Probe>(R"({"u16":")" + huge + "\"}"), expected + " at line 1 column 5000009");
  // The names of unknown members and variants are cut the same way.
  EXPECT_EQ(value_error<Probe>(R"({")" + huge + R"(":1})"),
            "unknown field `" + huge.substr(0, 1024) + "`\u2026, expected one of `u8`, `u16`, `u32`, `u64`, `usize`, "
            "`i32`, `i64`, `f64`");
  EXPECT_EQ(value_error<Probe>(R"({")" + whole + R"(":1})"),
            "unknown field `" + whole + "`, expected one of `u8`, `u16`, `u32`, `u64`, `usize`, `i32`, `i64`, `f64`");
  EXPECT_EQ(value_error<StageSource>(R"({"kind":")" + huge + "\"}"),
            "unknown variant `" + huge.substr(0, 1024) + "`\u2026, expected one of `path`, `resource`, `blob`");
}

TEST(RecordDecoding, TextPathRules) {
  // Positions mark how far reading had got: a repeated name is refused at its closing quote in
  // column 20, before its value is read, and a missing member at the closing brace.
  const Case cases[] = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Hlc at line 1 column 1"},
      {"trailing characters", R"({"wallMs":1,"counter":2,"deviceId":"d"}x)", "trailing characters at line 1 column 40"},
      {"repeated member", R"({"wallMs":1,"wallMs":2})", "duplicate field `wallMs` at line 1 column 20"},
      {"missing member", "{}", "missing field `wallMs` at line 1 column 2"},
      {"member error", R"({"wallMs":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Hlc>(c.input), c.expected) << c.rule;
  // Trailing whitespace is fine; names match after unescaping; repeated undeclared members are ignored.
  EXPECT_EQ(decode_json<Hlc>("{\"wall\\u004ds\":1,\"counter\":2,\"deviceId\":\"d\",\"x\":1,\"x\":2}\n").wall_ms, 1);
  // Nesting counts the record's own level.
  std::string deep = R"({"id":"e","type":"t","hlc":[1,2,"d"],"payload":)" + std::string(127, '[') +
                     std::string(127, ']') + "}";
  // The record is level 1, so 127 brackets would reach level 128, which is refused. The prefix is
  // 47 characters long, hence column 174 for the 127th bracket; with 126 brackets the depth is 127
  // and decoding succeeds.
  EXPECT_EQ(text_error<EventRow>(deep), "recursion limit exceeded at line 1 column 174");
  deep = R"({"id":"e","type":"t","hlc":[1,2,"d"],"payload":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(text_error<EventRow>(deep), "(no error)");
}

TEST(UnionDecoding, InternallyTagged) {
  // The tag is settled before the variant's members are decoded, so an unknown tag hides a bad
  // path. In array form the first element is the tag, and lengths count only what follows it: blob
  // with one more element has length 1, and path alone has length 0.
  const Case cases[] = {
      {"missing tag", R"({"path":"a"})", "missing field `kind`"},
      {"empty array", "[]", "missing field `kind`"},
      {"tag not a string", R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {"not an object or array", "null", "invalid type: null, expected internally tagged enum StageSource"},
      {"tags are case-sensitive", R"({"kind":"Path"})",
       "unknown variant `Path`, expected one of `path`, `resource`, `blob`"},
      {"tag errors before member errors", R"({"path":5,"kind":"nope"})",
       "unknown variant `nope`, expected one of `path`, `resource`, `blob`"},
      {"member error after the tag", R"({"path":5,"kind":"path"})", "invalid type: integer `5`, expected a string"},
      {"variant refusing undeclared members", R"({"kind":"resource","id":"r","x":1})",
       "unknown field `x`, expected `id`"},
      {"variant missing its member", R"({"kind":"resource"})", "missing field `id`"},
      {"unit variant takes no elements", R"(["blob",1])", "invalid length 1, expected 0 elements in sequence"},
      {"struct variant too short", R"(["path"])", "invalid length 0, expected struct variant StageSource::Path with 1 element"},
      {"struct variant too long", R"(["path","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<StageSource>(c.input), c.expected) << c.rule;
    EXPECT_EQ(content_error<StageSource>(c.input), c.expected) << c.rule;
  }
  // The tag may stand anywhere; a unit variant ignores members beside it.
  EXPECT_EQ(decode_value<StageSource>(parse_json(R"({"path":"a","kind":"path"})")), StageSource(PathSource{"a"}));
  EXPECT_EQ(decode_json<StageSource>(R"({"path":"a","kind":"path"})"), StageSource(PathSource{"a"}));
  EXPECT_EQ(decode_value<StageSource>(parse_json(R"({"kind":"blob","x":1})")), StageSource(BlobSource{}));
  EXPECT_EQ(decode_value<StageSource>(parse_json(R"(["resource","r"])")), StageSource(ResourceSource{"r"}));
  // Only buffered content accepts a tag given as the variant index.
  EXPECT_EQ(value_error<StageSource>(R"({"kind":1})"), "invalid type: integer `1`, expected variant identifier");
  // Indexes follow the order path, resource, blob: 7 is outside 0 to 2, and 1 in the next call
  // selects resource.
  EXPECT_EQ(content_error<StageSource>(R"({"kind":7})"), "invalid value: integer `7`, expected variant index 0 <= i < 3");
  EXPECT_EQ(decode_content<StageSource>(content_from_value(parse_json(R"({"kind":1,"id":"r"})"))),
            StageSource(ResourceSource{"r"}));
  // JSON text: tag errors carry a position, variant errors do not.
  EXPECT_EQ(text_error<StageSource>(R"({"kind":"blob","kind":"path"})"), "duplicate field `kind` at line 1 column 21");
  EXPECT_EQ(text_error<StageSource>(R"({"kind":"x"})"),
            "unknown variant `x`, expected one of `path`, `resource`, `blob` at line 1 column 11");
  EXPECT_EQ(text_error<StageSource>(R"({"kind":"path","path":5})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(text_error<StageSource>("true"),
            "invalid type: boolean `true`, expected internally tagged enum StageSource at line 1 column 4");
  // Nested in a record read from text, the variant's errors still carry no position.
  EXPECT_EQ(text_error<Import>(R"({"side":"source","source":{"kind":"path"}})"), "missing field `path`");
}

TEST(UnionDecoding, AdjacentlyTagged) {
  // The tag is under type and the data under value, in either order; here value comes first, when
  // its type is not yet known.
  EXPECT_EQ(decode_value<Cell>(parse_json(R"({"value":"x","type":"text"})")), Cell(std::string("x")));
  EXPECT_EQ(decode_json<Cell>(R"({"value":"x","type":"text"})"), Cell(std::string("x")));
  EXPECT_EQ(decode_json<Cell>(R"({"type":"integer","value":-4})"), Cell(std::int64_t{-4}));
  // A variant without data needs no value member, whereas text does; a list given to it is refused
  // rather than ignored.
  EXPECT_EQ(decode_value<Cell>(parse_json(R"({"type":"null"})")), Cell(NullCell{}));
  EXPECT_EQ(value_error<Cell>(R"({"kind":"text"})"), "invalid value: string \"kind\", expected \"type\" or \"value\"");
  EXPECT_EQ(value_error<Cell>(R"({"value":"x"})"), "missing field `type`");
  EXPECT_EQ(value_error<Cell>(R"({"type":"text"})"), "missing field `value`");
  EXPECT_EQ(value_error<Cell>(R"({"type":"null","value":[1]})"), "invalid type: sequence, expected unit variant Cell::Null");
  EXPECT_EQ(value_error<Cell>("5"), "invalid type: integer `5`, expected adjacently tagged enum Cell");
}

TEST(EnumDecoding, NamedValues) {
  EXPECT_EQ(decode_value<Side>(parse_json(R"("target")")), Side::target);
  EXPECT_EQ(decode_value<Side>(parse_json(R"({"target":null})")), Side::target);
  EXPECT_EQ(decode_json<Side>(R"( {"source" : null} )"), Side::source);
  // In buffered content an empty object passes where the other forms have null.
  EXPECT_EQ(decode_content<Side>(content_from_value(parse_json(R"({"target":{}})"))), Side::target);
  // A name is either a bare string or the single key of an object whose value is null. The members
  // of a parsed value can be counted, so no key and two keys give the same message.
  const Case value_cases[] = {
      {"unknown name", R"("Source")", "unknown variant `Source`, expected `source` or `target`"},
      {"non-null value", R"({"target":1})", "invalid type: integer `1`, expected unit"},
      {"empty object", "{}", "invalid value: map, expected map with a single key"},
      {"two members", R"({"source":null,"target":null})", "invalid value: map, expected map with a single key"},
      {"array", "[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_error<Side>(c.input), c.expected) << c.rule;
  // Text has no count in advance, so the same mistakes show up as syntax errors. With a second
  // member, source and its null are accepted and the error comes at column 14, the last letter of
  // null, because a closing brace is needed next.
  const Case text_cases[] = {
      {"number", "5", "expected value at line 1 column 1"},
      {"empty object", "{}", "expected value at line 1 column 2"},
      {"name not a string", "{1:null}", "key must be a string at line 1 column 2"},
      {"unknown name", R"("x")", "unknown variant `x`, expected `source` or `target` at line 1 column 3"},
      {"non-null value", R"({"source":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {"second member", R"({"source":null,"target":null})", "expected value at line 1 column 14"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(text_error<Side>(c.input), c.expected) << c.rule;
}

TEST(RecordDecoding, PairsMapsAndLists) {
  const Import im = decode_value<Import>(parse_json(
      R"({"source":["blob"],"side":"target","entries":[["a",null],["b","c"]],"counts":{"z":1,"a":-2},"ratio":null})"));
  EXPECT_EQ(im.entries.size(), 2u);
  EXPECT_EQ(im.entries[1].second, "c");
  EXPECT_EQ(im.counts.at("a"), -2);
  // Members left out of a row may be absent, so the error comes from the one under test. In the
  // last row both map values are bad; y is reported because a sorts before b.
  const Case cases[] = {
      {"short pair", R"({"source":["blob"],"side":"source","entries":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {"pair given as object", R"({"source":["blob"],"side":"source","entries":[{"a":1}]})",
       "invalid type: map, expected a tuple of size 2"},
      {"long pair", R"({"source":["blob"],"side":"source","entries":[["a","b","c"]]})",
       "invalid length 3, expected fewer elements in array"},
      {"list given null", R"({"source":["blob"],"side":"source","entries":null})", "invalid type: null, expected a sequence"},
      {"list given object", R"({"source":["blob"],"side":"source","entries":{}})", "invalid type: map, expected a sequence"},
      {"map given list", R"({"source":["blob"],"side":"source","counts":[]})", "invalid type: sequence, expected a map"},
      {"map value", R"({"source":["blob"],"side":"source","counts":{"b":"x","a":"y"}})",
       "invalid type: string \"y\", expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Import>(c.input), c.expected) << c.rule;
  // On the text path a stored map keeps the last of a repeated key.
  EXPECT_EQ(decode_json<Import>(R"({"source":["blob"],"side":"source","counts":{"a":1,"a":2}})").counts.at("a"), 2);
}

}  // namespace
}  // namespace qm::json

namespace qm::json::fixture {
struct NoMembers {};
// With an empty member list, Unknown::refuse makes each member an error, which sets this record
// apart from the unit variant below.
constexpr auto describe_record(RecordTag<NoMembers>) { return record<NoMembers>("NoMembers", Unknown::refuse); }
struct Plain {};
constexpr auto describe_record(RecordTag<Plain>) { return unit_variant<Plain>(); }
using Review = std::variant<NoMembers, Plain>;
// Tag names are matched to the alternatives by position: rowDecisions selects NoMembers and files
// selects Plain, so reordering either list changes what a tag means.
constexpr auto describe_union(UnionTag<Review>) {
  return internally_tagged<Review>("Review", "kind", {"rowDecisions", "files"}, {"RowDecisions", "Files"});
}
}  // namespace qm::json::fixture

namespace qm::json {
namespace {

TEST(UnionDecoding, MemberlessVariants) {
  using fixture::Review;
  // A struct variant declared with an empty member list refuses members and elements.
  EXPECT_EQ(value_error<Review>(R"({"kind":"rowDecisions","x":1})"), "unknown field `x`, there are no fields");
  EXPECT_EQ(value_error<Review>(R"(["rowDecisions",1])"), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(value_error<fixture::NoMembers>(R"({"x":1})"), "unknown field `x`, there are no fields");
  // A unit variant drops members beside the tag.
  EXPECT_EQ(value_error<Review>(R"({"kind":"files","x":1})"), "(no error)");
  // The tag itself does not count as an unknown member, so it can stand alone with the strict
  // variant.
  EXPECT_EQ(value_error<Review>(R"({"kind":"rowDecisions"})"), "(no error)");
}

}  // namespace
}  // namespace qm::json
