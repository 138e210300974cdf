/*
 * Checks how a command's named arguments are looked up in its payload and decoded, and pins the
 * exact text of the failures. CommandArgs finds the key and decodes its value as the requested
 * type; a failure in either step surfaces as an InvalidArgs naming both argument and command. The
 * rejection helper turns that exception into a string to compare. JSON byte bodies take a separate
 * route and fail with a CommandError, while string maps are built on top of CommandArgs.
 */
#include "json/command_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/command_error.h"
#include "json/kv_entries.h"
#include "json/record_fixtures.h"
#include "json/value.h"

namespace qm::json {
namespace {

using namespace fixture;

// Runs f and returns the text of the InvalidArgs it throws, or a marker that matches no expected
// message, so a call that wrongly succeeds shows up as a plain mismatch. Other exception types
// pass through and fail the test.
template <class F>
std::string rejection(F&& f) {
  try {
    f();
  } catch (const InvalidArgs& e) {
    return e.text();
  }
  return "(no rejection)";
}

TEST(CommandArgs, LookupFailures) {
  // An object without the key and a payload that is not an object at all give the same missing-key
  // message.
  const nlohmann::json empty = parse_json("{}");
  const nlohmann::json array = parse_json("[]");
  EXPECT_EQ(rejection([&] { CommandArgs("annotation_put", empty).required<Annotation>("annotation"); }),
            "invalid args `annotation` for command `annotation_put`: command annotation_put missing required key annotation");
  EXPECT_EQ(rejection([&] { CommandArgs("annotation_put", array).required<Annotation>("annotation"); }),
            "invalid args `annotation` for command `annotation_put`: command annotation_put missing required key annotation");
  const std::string raw_text =
      "invalid args `annotation` for command `annotation_put`: command annotation_put expected a value for key "
      "annotation but the IPC call used a bytes payload";
  // A bytes payload has no keys to search, so even optional refuses it instead of answering with
  // an empty result.
  EXPECT_EQ(rejection([&] { CommandArgs::raw("annotation_put").required<Annotation>("annotation"); }), raw_text);
  EXPECT_EQ(rejection([&] { CommandArgs::raw("annotation_put").optional<Annotation>("annotation"); }), raw_text);
  const std::variant<nlohmann::json, std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>{1, 2};
  EXPECT_EQ(rejection([&] { CommandArgs("annotation_put", bytes).required<Annotation>("annotation"); }), raw_text);
}

TEST(CommandArgs, DecodingFailuresAreWrapped) {
  struct Case {
    const char* rule;
    const char* payload;
    const char* expected;
  };
  // A key that is present but null is found and fails while decoding, whereas a key in another
  // case is not found at all. The first gives a type error, the second the lookup message, though
  // both carry the same prefix.
  const Case cases[] = {
      {"null for a record", R"({"annotation":null})",
       "invalid args `annotation` for command `annotation_put`: invalid type: null, expected struct Annotation"},
      {"missing member", R"({"annotation":{"bookId":"b"}})",
       "invalid args `annotation` for command `annotation_put`: missing field `id`"},
      {"keys are exact", R"({"Annotation":{}})",
       "invalid args `annotation` for command `annotation_put`: command annotation_put missing required key annotation"},
  };
  for (const auto& c : cases) {
    const nlohmann::json payload = parse_json(c.payload);
    EXPECT_EQ(rejection([&] { CommandArgs("annotation_put", payload).required<Annotation>("annotation"); }), c.expected)
        << c.rule;
  }
  const nlohmann::json lists = parse_json(R"({"events":{},"hlcs":["x"]})");
  const CommandArgs args("commit_events", lists);
  EXPECT_EQ(rejection([&] { args.required<std::vector<EventRow>>("events"); }),
            "invalid args `events` for command `commit_events`: invalid type: map, expected a sequence");
  EXPECT_EQ(rejection([&] { args.required<std::vector<Hlc>>("hlcs"); }),
            "invalid args `hlcs` for command `commit_events`: invalid type: string \"x\", expected struct Hlc");
}

TEST(CommandArgs, OptionalArgumentsTreatNullAsAbsent) {
  const nlohmann::json payload = parse_json(R"({"after":null,"limit":5,"text":"t"})");
  const CommandArgs args("read_events_since", payload);
  EXPECT_FALSE(args.optional<Hlc>("after").has_value());
  EXPECT_FALSE(args.optional<Hlc>("missing").has_value());
  EXPECT_EQ(args.optional<std::uint32_t>("limit"), 5u);
  EXPECT_EQ(args.required<std::string>("text"), "t");
  // The key exists, so required gets as far as decoding and reports the null as a wrong type, not
  // as a missing key.
  EXPECT_EQ(rejection([&] { args.required<std::string>("after"); }),
            "invalid args `after` for command `read_events_since`: invalid type: null, expected a string");
  // A raw JSON argument keeps null.
  EXPECT_TRUE(args.required<nlohmann::json>("after").is_null());
}

TEST(CommandArgs, ByteBodiesGivenAsJson) {
  // 0 and 255 are the ends of the u8 range. Further down, 256 is an integer but out of range,
  // while 1.0 is refused for its type even though it is whole.
  EXPECT_EQ(byte_body_from_json("put_blob", parse_json("[0,255,7]")), (std::vector<std::uint8_t>{0, 255, 7}));
  // Joins code and message with a space, so in the texts below the leading word internal is the
  // code.
  const auto error_of = [](const char* body) {
    try {
      byte_body_from_json("put_blob", parse_json(body));
    } catch (const qm::CommandError& e) {
      return e.code + " " + e.message;
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error_of("{}"), "internal put_blob: unsupported JSON body: invalid type: map, expected a sequence");
  EXPECT_EQ(error_of("[1,256]"), "internal put_blob: unsupported JSON body: invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of("[1.0]"), "internal put_blob: unsupported JSON body: invalid type: floating point `1.0`, expected u8");
}

TEST(KvEntries, EntriesArgument) {
  struct Case {
    const char* rule;
    const char* payload;
    const char* expected;  // nullptr: decodes
  };
  // Objects in nlohmann::json are kept sorted by key, which is why the last case reports the 2
  // under a although b comes first in the text.
  const Case cases[] = {
      {"empty object", R"({"entries":{}})", nullptr},
      {"json text stays text", R"({"entries":{"k":"{\"a\":1}","":"empty key"}})", nullptr},
      {"number value", R"({"entries":{"a":1}})",
       "invalid args `entries` for command `replace_kv_prefix`: invalid type: integer `1`, expected a string"},
      {"null value", R"({"entries":{"a":null}})",
       "invalid args `entries` for command `replace_kv_prefix`: invalid type: null, expected a string"},
      {"boolean value", R"({"entries":{"a":true}})",
       "invalid args `entries` for command `replace_kv_prefix`: invalid type: boolean `true`, expected a string"},
      {"pairs are not a map", R"({"entries":[["a","1"]]})",
       "invalid args `entries` for command `replace_kv_prefix`: invalid type: sequence, expected a map"},
      {"null map", R"({"entries":null})",
       "invalid args `entries` for command `replace_kv_prefix`: invalid type: null, expected a map"},
      {"first bad value in name order", R"({"entries":{"b":1,"a":2}})",
       "invalid args `entries` for command `replace_kv_prefix`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    const nlohmann::json payload = parse_json(c.payload);
    const CommandArgs args("replace_kv_prefix", payload);
    if (c.expected == nullptr) {
      EXPECT_NO_THROW(kv_entries_from_arg(args)) << c.rule;
    } else {
      EXPECT_EQ(rejection([&] { kv_entries_from_arg(args); }), c.expected) << c.rule;
    }
  }
  // The loop only proves that these entries decode; here the values are checked too. The inner
  // JSON stays a string, and the empty string is a valid key.
  const nlohmann::json payload = parse_json(R"({"entries":{"k":"{\"a\":1}","":"empty key"}})");
  const KvEntries entries = kv_entries_from_arg(CommandArgs("replace_kv_prefix", payload));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("k"), R"({"a":1})");
  EXPECT_EQ(entries.at(""), "empty key");
}

}  // namespace
}  // namespace qm::json
