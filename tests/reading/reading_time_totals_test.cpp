/*
 * Checks how stored reading time is read back from the database and how its wire form is decoded.
 * The database cases work through the fixture's connection and compare the encoded JSON of the
 * plain load with that of the scoped query, which adds checks of its own in a fixed order: id
 * form, stale projections, then the book. The decoding case needs no database: it decodes JSON,
 * encodes it again, and matches exact error texts for malformed input.
 */
#include "reading/reading_time_totals.h"

#include "events/projection_state.h"
#include "json/decode.h"
#include "json/encode.h"
#include "support/projector_test_support.h"

namespace qm::reading {
namespace {

using qm::testing_support::error_of;

class ReadingTimeTotals : public events::testing_support::ProjectorTest {
 protected:
  // Returning encoded text lets one string comparison cover row order, member names and explicit
  // nulls.
  std::string scope(std::optional<std::string_view> book_id) {
    return json::encode_json_text(reading_time_scope_tx(conn, book_id));
  }
};

constexpr const char* kEmpty = R"({"totals":[],"daily":[],"hourly":[]})";

TEST_F(ReadingTimeTotals, LoadAndScopeAnswerTheRowsSorted) {
  EXPECT_EQ(json::encode_json_text(load_reading_time(conn, std::nullopt)), kEmpty);
  EXPECT_EQ(scope(std::nullopt), kEmpty);

  import_book("b1");
  // Each table receives rows out of key order: b2 before b1, day 02 before 01, hour 10 before 9.
  // The expected text therefore depends on the load sorting them.
  exec("INSERT INTO reading_time_totals VALUES ('b2', 7, NULL, NULL), ('b1', 30, 1000, 9000);"
       "INSERT INTO reading_time_daily VALUES ('b2', '2024-01-02', 7), ('b1', '2024-01-02', 20), ('b1', '2024-01-01', 10);"
       "INSERT INTO reading_time_hourly VALUES ('b1', 10, 5), ('b1', 9, 25), ('b2', 0, 7);");
  // Hours sort as numbers: 9 precedes 10, where a text sort would put 10 first.
  const std::string all =
      R"({"totals":[{"bookId":"b1","totalMs":30,"firstStartedAt":1000,"lastReadAt":9000},)"
      R"({"bookId":"b2","totalMs":7,"firstStartedAt":null,"lastReadAt":null}],)"
      R"("daily":[{"bookId":"b1","localDay":"2024-01-01","ms":10},{"bookId":"b1","localDay":"2024-01-02","ms":20},)"
      R"({"bookId":"b2","localDay":"2024-01-02","ms":7}],)"
      R"("hourly":[{"bookId":"b1","localHour":9,"ms":25},{"bookId":"b1","localHour":10,"ms":5},)"
      R"({"bookId":"b2","localHour":0,"ms":7}]})";
  EXPECT_EQ(json::encode_json_text(load_reading_time(conn, std::nullopt)), all);
  EXPECT_EQ(scope(std::nullopt), all);
  EXPECT_EQ(scope("b1"),
            R"({"totals":[{"bookId":"b1","totalMs":30,"firstStartedAt":1000,"lastReadAt":9000}],)"
            R"("daily":[{"bookId":"b1","localDay":"2024-01-01","ms":10},{"bookId":"b1","localDay":"2024-01-02","ms":20}],)"
            R"("hourly":[{"bookId":"b1","localHour":9,"ms":25},{"bookId":"b1","localHour":10,"ms":5}]})");

  import_book("b3");
  EXPECT_EQ(scope("b3"), kEmpty);
  // The tables hold b2, but no book has that id.
  EXPECT_EQ(error_of([&] { scope("b2"); }), CommandError("library/book-not-found", "Unknown reading history book"));
}

TEST_F(ReadingTimeTotals, ScopeChecksTheIdThenStalenessThenTheBook) {
  std::string bmp_256(256, 'a');
  // The finished string is 512 bytes, 128 code points and 256 UTF-16 units. One more character
  // gives 129 code points but 258 units, so its refusal shows that the limit of 256 counts UTF-16
  // units.
  std::string astral_128;
  for (int i = 0; i < 128; ++i) astral_128 += "\xF0\x9F\x93\x96";  // U+1F4D6, two UTF-16 units
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"", false},          {"   ", false},          {" \t\r\n", false},       {"\xE3\x80\x80", false},  // ideographic space
      {bmp_256, true},      {bmp_256 + "a", false},  {astral_128, true},       {astral_128 + "\xF0\x9F\x93\x96", false},
      {" spaced ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_reading_book_id(c.id), c.valid) << c.id;
    if (!c.valid) {
      // Valid ids are not scoped here: no book is imported, so they would fail with book-not-found
      // instead.
      EXPECT_EQ(error_of([&] { scope(c.id); }), CommandError("reading/invalid-time-query", "Invalid reading history book"));
    }
  }
  // A spaced id passes the test and is then looked up as given.
  EXPECT_EQ(error_of([&] { scope(" b1 "); }), CommandError("library/book-not-found", "Unknown reading history book"));

  events::set_projections_stale(conn, true);
  EXPECT_EQ(error_of([&] { scope("unknown"); }), CommandError("reading/stats-stale", "Reading history is recovering"));
  EXPECT_EQ(error_of([&] { scope(std::nullopt); }), CommandError("reading/stats-stale", "Reading history is recovering"));
  EXPECT_EQ(error_of([&] { scope(""); }), CommandError("reading/invalid-time-query", "Invalid reading history book"));
  // The plain load still answers.
  EXPECT_EQ(json::encode_json_text(load_reading_time(conn, std::nullopt)), kEmpty);
  // Holds after the throwing calls too: a refused scope must not leave a transaction open on the
  // connection.
  EXPECT_FALSE(conn.in_transaction());
}

TEST(ReadingTimeWireForm, DecodesObjectsAndArraysIgnoringUndeclaredMembers) {
  // A row may be an array in field order: ["b1",5] fills bookId and totalMs, and the two absent
  // trailing fields become null. Decoding checks types but not ranges, so -5 ms and hour 24 pass.
  const auto wire = json::decode_value<ReadingTimeWire>(nlohmann::json::parse(
      R"({"version":2,"totals":[["b1",5],{"bookId":"b2","totalMs":1,"lastReadAt":null,"x":0}],)"
      R"("daily":[["b1","2024-01-01",-5]],"hourly":[{"bookId":"b1","localHour":24,"ms":5,"localDay":"d"}]})"));
  EXPECT_EQ(json::encode_json_text(wire),
            R"({"totals":[{"bookId":"b1","totalMs":5,"firstStartedAt":null,"lastReadAt":null},)"
            R"({"bookId":"b2","totalMs":1,"firstStartedAt":null,"lastReadAt":null}],)"
            R"("daily":[{"bookId":"b1","localDay":"2024-01-01","ms":-5}],"hourly":[{"bookId":"b1","localHour":24,"ms":5}]})");

  struct Case {
    const char* wire;
    const char* error;
  };
  // Where both totals and daily hold a 7, the daily error is the one reported: nlohmann::json
  // keeps object members sorted by key, so the order in the text does not matter.
  const Case cases[] = {
      {R"({"totals":[]})", "missing field `daily`"},
      {R"({"totals":{},"daily":[],"hourly":[]})", "invalid type: map, expected a sequence"},
      {R"({"totals":[{"bookId":"b","totalMs":1.5}],"daily":[],"hourly":[]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"totals":[7],"daily":[7],"hourly":[]})", "invalid type: integer `7`, expected struct ReadingTimeDailyRow"},
      {R"({"totals":[],"daily":[{"bookId":"b","localDay":"d","ms":null}],"hourly":[]})",
       "invalid type: null, expected i64"},
      {R"([[],[]])", "invalid length 2, expected struct ReadingTimeWire with 3 elements"},
      {R"({"totals":[["b"]],"daily":[],"hourly":[]})", "invalid length 1, expected struct ReadingTimeTotalRow with 4 elements"},
  };
  for (const Case& c : cases) {
    try {
      json::decode_value<ReadingTimeWire>(nlohmann::json::parse(c.wire));
      // Without this, malformed input that decodes would pass unnoticed.
      ADD_FAILURE() << c.wire;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.text(), c.error) << c.wire;
    }
  }
}

}  // namespace
}  // namespace qm::reading
