/*
 * Checks that a record turned into JSON gives the expected bytes, both as direct text
 * (encode_json_text) and by way of a value (encode_json_value, then write_json). The two paths
 * order object members differently: direct text follows the record's declaration, while the value
 * path sorts by key, so their expected strings agree just where the two orders happen to coincide.
 * Decoding closes the loop by turning text or value back into a record. Later cases cover tuples,
 * appending to a caller's buffer, command errors and members that are read but not written.
 */
#include "json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/decode.h"
#include "json/encode_into.h"
#include "json/record_fixtures.h"
#include "json/value.h"

namespace qm::json {
namespace {

using namespace fixture;

Annotation sample_annotation() {
  Annotation a;
  a.id = "a1";
  a.book_id = "b1";
  a.type = "note";
  a.text = "say \"hi\"\t/";
  a.created_at = "2024-01-01T00:00:00.000Z";
  a.updated_at = "2024-01-02T00:00:00.000Z";
  return a;
}

// An empty member can show up in two ways: cfiRange and chapterHref are written as null, while
// range and color are left out until they hold something. The expected string is exact, so it also
// pins that the tab is escaped and the slash is not.
TEST(RecordEncoding, DeclarationOrderNullsAndOmittedMembers) {
  Annotation a = sample_annotation();
  EXPECT_EQ(encode_json_text(a),
            R"({"id":"a1","bookId":"b1","type":"note","cfiRange":null,"chapterHref":null,"text":"say \"hi\"\t/",)"
            R"("createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-02T00:00:00.000Z"})");
  // The object is given as z then a and comes out as a then z because parse_json keeps object
  // members sorted; 1.0 must keep its fraction beside the integer 2.
  a.range = parse_json(R"({"z":1,"a":[1.0,2]})");
  a.color = "red";
  const std::string text = encode_json_text(a);
  EXPECT_NE(text.find(R"("cfiRange":null,"range":{"a":[1.0,2],"z":1},"chapterHref":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("color":"red","createdAt")"), std::string::npos);
  // The value path sorts every object.
  EXPECT_TRUE(write_json(encode_json_value(a)).starts_with(R"({"bookId":"b1","cfiRange":null,"chapterHref":null,)"));
  // Round trip on both paths.
  EXPECT_EQ(decode_json<Annotation>(text), a);
  EXPECT_EQ(decode_value<Annotation>(encode_json_value(a)), a);
}

TEST(RecordEncoding, UnionsEnumsMapsAndNumbers) {
  Import im;
  im.source = ResourceSource{"r1"};
  im.side = Side::target;
  im.entries = {{"k", std::nullopt}, {"j", "v"}};
  // Map keys are written in byte order, so B (0x42) comes before a (0x61) and b. The entries above
  // are a list of pairs and keep the order given, k before j.
  im.counts = {{"b", 1}, {"a", std::numeric_limits<std::int64_t>::min()}, {"B", 3}};
  im.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(encode_json_text(im),
            R"({"source":{"kind":"resource","id":"r1"},"side":"target","entries":[["k",null],["j","v"]],)"
            R"("counts":{"B":3,"a":-9223372036854775808,"b":1},"ratio":null})");
  // On the value path the tag takes its place in key order.
  EXPECT_EQ(write_json(encode_json_value(StageSource(ResourceSource{"r1"}))), R"({"id":"r1","kind":"resource"})");
  EXPECT_EQ(encode_json_text(StageSource(BlobSource{})), R"({"kind":"blob"})");
  EXPECT_EQ(encode_json_text(Cell(std::string("x"))), R"({"type":"text","value":"x"})");
  EXPECT_EQ(encode_json_text(Cell(NullCell{})), R"({"type":"null"})");
  // NaN is replaced before the round trip: it is written as null and does not equal itself, so a
  // comparison with im could not succeed.
  im.ratio = 1e15;
  EXPECT_EQ(decode_json<Import>(encode_json_text(im)), im);
  EXPECT_NE(encode_json_text(im).find(R"("ratio":1000000000000000.0)"), std::string::npos);
  std::unordered_map<std::string, std::string> kv{{"b", "1"}, {"a", "2"}};
  EXPECT_EQ(encode_json_text(kv), R"({"a":"2","b":"1"})");
  // RawJson text is copied as it stands; the space after the colon would vanish if it were parsed
  // and rewritten.
  EXPECT_EQ(encode_json_text(RawJson{R"({"z": 1})"}), R"({"z": 1})");
}

TEST(RecordEncoding, TuplesAreArraysOfTheirElements) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> list = {{"k", std::nullopt}};
  // The tuple holds a reference to list, not a copy, so list has to outlive t.
  const std::tuple<std::string_view, std::string, const decltype(list)&, std::uint64_t> t("a\"b", "", list, 7);
  EXPECT_EQ(encode_json_text(t), R"(["a\"b","",[["k",null]],7])");
  EXPECT_EQ(write_json(encode_json_value(t)), R"(["a\"b","",[["k",null]],7])");
  EXPECT_EQ(encode_json_text(std::tuple<>()), "[]");
}

TEST(RecordEncoding, TextAppendedToTheCallersBufferIsTheSame) {
  const Annotation a = sample_annotation();
  std::string out = "kept:";
  out.reserve(512);
  const auto* data = out.data();
  encode_json_text_into(out, a);
  EXPECT_EQ(out, "kept:" + encode_json_text(a));
  EXPECT_EQ(out.data(), data) << "the reserved buffer is written in place";
  out.clear();
  // Bytes in a vector come out as a JSON array of numbers, and the filled optional adds nothing
  // around it.
  encode_json_text_into(out, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(out, "[0,255]");
}

TEST(RecordEncoding, EventRowRoundTripsOnEveryPath) {
  EventRow e;
  e.id = "e1";
  e.type = "book.opened";
  e.hlc = {1700000000000, 0, "d"};
  e.schema_version = 1;
  e.payload = parse_json(R"({"b":-0.0,"a":[1,1.0]})");
  const std::string text = encode_json_text(e);
  EXPECT_EQ(text,
            R"({"id":"e1","type":"book.opened","hlc":{"wallMs":1700000000000,"counter":0,"deviceId":"d"},)"
            R"("schemaVersion":1,"aggregateType":null,"aggregateId":null,"actorId":null,"origin":null,)"
            R"("createdAt":null,"payload":{"a":[1,1.0],"b":-0.0}})");
  const EventRow back = decode_json<EventRow>(text);
  // value_equal tells 1 from 1.0 and 0.0 from -0.0, which the JSON library's own == does not.
  EXPECT_TRUE(value_equal(back.payload, e.payload));
  EXPECT_EQ(encode_json_text(back), text);
}

}  // namespace
}  // namespace qm::json

#include "json/command_error_json.h"

namespace qm::json {
namespace {

TEST(RecordEncoding, CommandErrorForm) {
  const CommandError e = new_app_error("db/locked", "database is \"locked\"");
  EXPECT_EQ(command_error_json(e), R"({"code":"db/locked","message":"database is \"locked\""})");
  EXPECT_EQ(write_json(command_error_to_value(e)), command_error_json(e));
}

}  // namespace
}  // namespace qm::json

namespace qm::json {
namespace {

// A record with a member that arrives on input and is never written back.
struct WithInputOnly {
  std::string id;
  std::optional<std::string> upload;
  std::int64_t size = 0;
};
constexpr auto describe_record(RecordTag<WithInputOnly>) {
  using W = WithInputOnly;
  return record<W>("WithInputOnly", Unknown::ignore, member("id", &W::id),
                   member_default("upload", &W::upload).read_only(), member("size", &W::size));
}

TEST(RecordEncoding, ReadOnlyMembersAreDecodedButNeverWritten) {
  const WithInputOnly w = decode_json<WithInputOnly>(R"({"id":"a","upload":"data","size":3})");
  EXPECT_EQ(w.upload, "data");
  // In the array form members are matched by position, so the read-only upload still takes the
  // second place, between id and size.
  EXPECT_EQ(decode_value<WithInputOnly>(parse_json(R"(["a","data",3])")).upload, "data");
  EXPECT_EQ(encode_json_text(w), R"({"id":"a","size":3})");
  EXPECT_EQ(write_json(encode_json_value(w)), R"({"id":"a","size":3})");
}

}  // namespace
}  // namespace qm::json
