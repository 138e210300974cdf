/*
 * Checks the order of event stamps and the two JSON shapes of an event row. Decoding accepts an
 * object or a positional array, and encoding gives one canonical object text, so both shapes are
 * compared through that text. Damaged inputs are then held to exact error messages.
 */
#include "events/event_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_log.h"
#include "json/decode.h"
#include "json/decode_error.h"
#include "json/encode.h"
#include "json/value.h"

namespace qm::events {
namespace {

TEST(Hlc, OrderIsWallTimeThenCounterThenDeviceBytewise) {
  // Each neighbour pair isolates one rule: -1 sorts first despite counter 9, and counter 1 with an
  // empty device beats counter 0 with any listed device. Bytes compare unsigned, so 0x7f comes
  // before 0xc3.
  const std::vector<Hlc> ascending = {
      {-1, 9, "z"}, {0, 0, "z"}, {1, 0, "B"}, {1, 0, "a"}, {1, 0, "a\x7f"}, {1, 0, "\xc3\xa9"}, {1, 1, ""}, {2, 0, ""},
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(ascending[i], ascending[i + 1]);
    EXPECT_GT(ascending[i + 1], ascending[i]);
  }
  EXPECT_EQ((Hlc{1, 2, "d"}), (Hlc{1, 2, "d"}));
}

TEST(EventRowRecord, ObjectAndArrayFormsDecodeAlike) {
  // Key order is free, the unknown `extra` is dropped, and absent optional fields read as null.
  const EventRow from_object = json::decode_json<EventRow>(
      R"({"payload":{"b":1,"a":[1.0]},"extra":{"x":1},"id":"e","type":"t.x","hlc":{"wallMs":5,"counter":1,)"
      R"("deviceId":"d"},"schemaVersion":null,"origin":"user"})");
  const EventRow from_array =
      json::decode_json<EventRow>(R"(["e","t.x",[5,1,"d"],null,null,null,null,"user",null,{"a":[1.0],"b":1}])");
  const std::string text = json::encode_json_text(from_object);
  EXPECT_EQ(text,
            R"({"id":"e","type":"t.x","hlc":{"wallMs":5,"counter":1,"deviceId":"d"},"schemaVersion":null,)"
            R"("aggregateType":null,"aggregateId":null,"actorId":null,"origin":"user","createdAt":null,)"
            R"("payload":{"a":[1.0],"b":1}})");
  EXPECT_EQ(json::encode_json_text(from_array), text);
  // A null payload is a value, not an absence.
  EXPECT_TRUE(json::decode_json<EventRow>(R"({"id":"e","type":"t","hlc":[0,0,"d"],"payload":null})").payload.is_null());
  EXPECT_EQ(payload_text(from_object.payload), R"({"a":[1.0],"b":1})");
}

TEST(EventRowRecord, DamagedForms) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The length in a too-short error is the index of the first required element not found. With
  // four elements, indexes 4 to 8 are optional and pass as absent, so `payload` at index 9 fails
  // with length 9.
  const std::vector<Case> cases = {
      {R"({"id":"e","type":"t","payload":1})", "missing field `hlc`"},
      {R"({"id":"e","type":"t","hlc":[0,0,"d"]})", "missing field `payload`"},
      {R"({"id":"e","type":"t","hlc":null,"payload":1})", "invalid type: null, expected struct Hlc"},
      {R"({"id":"e","type":"t","hlc":7,"payload":1})", "invalid type: integer `7`, expected struct Hlc"},
      {R"(["e","t"])", "invalid length 2, expected struct EventRow with 10 elements"},
      {R"(["e","t",[0,0,"d"],1])", "invalid length 9, expected struct EventRow with 10 elements"},
      {R"(["e","t",[0,0,"d"],1,null,null,null,null,null,{},0])", "invalid length 11, expected fewer elements in array"},
      {R"({"id":"e","type":"t","hlc":[0,0,"d",1],"payload":1})", "invalid length 4, expected fewer elements in array"},
      {R"({"id":"e","type":"t","hlc":[9223372036854775808,0,"d"],"payload":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  // On the parsed-value path, the one command arguments take.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      json::decode_value<EventRow>(json::parse_json(c.input));
      // Without this an accepted input would pass unnoticed, since the message check runs only in
      // the catch.
      ADD_FAILURE() << "accepted";
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qm::events
