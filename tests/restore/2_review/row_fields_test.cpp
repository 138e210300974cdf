// The field review of a planned restore made from real SQLite files: column pages and their cursor, the
// chunks of long texts and blobs with their UTF-8 cut, the cells of every storage class, restricted
// rows, rows on one side only, and the refusals of malformed requests and of rows gone from a snapshot.
#include "restore/2_review/row_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "core/base64.h"
#include "json/decode.h"
#include "json/encode.h"
#include "restore/2_review/planned_restore_fixture.h"
#include "restore/2_review/review_pages.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using Json = nlohmann::json;
using qm::testing_support::error_of;
using testing::kPlannedOwner;
using testing::kPlannedTaskId;

// The one refusal expected for bad limits, cursors, offsets, names and entry ids, and for a cell
// of a restricted table. The error does not say which rule was broken, so a new case should break
// one rule at a time, or it may pass for the wrong reason.
const CommandError kInvalidReview("backup/invalid-archive", "Invalid backup record review");

// Both sides hold "t5" (five columns, keyed by a) and "cells" (one value per row, keyed by k); the
// source also holds "gone", the target "only_target", and "secrets" is a restricted table.
struct RowFieldsTest : ::testing::Test {
  // Members are built in this order and destroyed in reverse. The plan takes its staging path from
  // the folder, so the folder has to come first, and it outlives both the plan and the tasks.
  qm::testing_support::TempDir dir;
  testing::PlannedRestoreFixture plan{dir.path() / "staging"};
  backup::BackupTasks tasks;

  // Both databases are filled before the tables are planned, and parking comes last. From then on
  // a request finds the plan through its owner and task id, as page() does.
  RowFieldsTest() {
    const std::string tables =
        "CREATE TABLE t5(a INTEGER PRIMARY KEY, b, c, d, e);"
        "CREATE TABLE cells(k TEXT PRIMARY KEY, v);"
        "CREATE TABLE secrets(id INTEGER PRIMARY KEY, value TEXT);";
    // The t5 row holds one value of each storage class: integer, text, real, NULL and blob. The
    // columns b to e and v have no declared type, so SQLite stores the values unconverted. CAST
    // does not check the encoding, which lets the "text" row hold bytes that are no UTF-8.
    plan.source_sql(tables +
                    "INSERT INTO t5 VALUES (1,'b',2.5,NULL,x'00ff');"
                    "INSERT INTO cells VALUES ('blob', randomblob(10000)), ('half', 0.5), ('int', -42), ('nul', NULL),"
                    "('cut', printf('%.*c', 4095, 'a') || 'é' || 'bbbb'), ('short', 'héllo'),"
                    "('big', 1e21), ('text', CAST(x'ff41' AS TEXT));"
                    "INSERT INTO secrets VALUES (1,'s3cret');"
                    "CREATE TABLE gone(id INTEGER PRIMARY KEY, v); INSERT INTO gone VALUES (1,'x');");
    // The t5 rows differ in b alone ('b' against 'B'). Of the cells, the target holds just "int",
    // with 7 against -42, so the other cell keys stand for rows that the target lacks.
    plan.target_sql(tables +
                    "INSERT INTO t5 VALUES (1,'B',2.5,NULL,x'00ff');"
                    "INSERT INTO cells VALUES ('int', 7);"
                    "CREATE TABLE only_target(id INTEGER PRIMARY KEY, w TEXT, z); INSERT INTO only_target VALUES (3,'w',NULL);");
    for (const char* table : {"t5", "cells", "gone", "only_target"}) plan.plan_table(table, RowPolicy::DomainState);
    // The schema policy is what makes this table restricted in the answers; the four tables above
    // are planned as domain state.
    plan.plan_table("secrets", RowPolicy::Schema);
    plan.park(tasks);
  }

  // The query goes in through the JSON decoder and the reply comes back through the encoder, so
  // both are tested along with the review. Parsing the reply loses the order of its keys, which
  // needs a test on the raw text.
  Json page(const Json& query) {
    return Json::parse(json::encode_json_text(
        run_backup_review({tasks, kPlannedOwner, kPlannedTaskId}, json::decode_value<ReviewQuery>(query))));
  }
  CommandError refusal(const Json& query) { return error_of([&] { page(query); }); }
  std::int64_t entry(std::string_view table, sql::Value key) const { return plan.entry_id(table, key); }
  // Without a cursor the "after" member is left out altogether, not sent as null: that is the
  // request for the first page.
  Json fields(std::string_view table, std::int64_t id, std::optional<std::uint64_t> after, std::uint64_t limit) {
    Json q = {{"kind", "rowFields"}, {"table", table}, {"entryId", id}, {"limit", limit}};
    if (after) q["after"] = *after;
    return page(q);
  }
  // The key is turned into a std::string because entries are looked up by typed value. One entry
  // id serves both sides of a row, and the side argument picks the database that the value is read
  // from.
  Json cell(std::string_view key, std::uint64_t offset, std::string_view side = "source") {
    return page({{"kind", "rowField"}, {"table", "cells"}, {"entryId", entry("cells", std::string(key))},
                 {"column", "v"}, {"side", side}, {"offset", offset}})["value"];
  }
  CommandError cell_refusal(std::string_view key, std::uint64_t offset) {
    return refusal({{"kind", "rowField"}, {"table", "cells"}, {"entryId", entry("cells", std::string(key))},
                    {"column", "v"}, {"side", "source"}, {"offset", offset}});
  }
};

// A cursor is the zero-based position of the last column already seen. With two columns a page, a
// and b end at 1, c and d at 3, and e is the last one, so nextAfter is null. Cursor 4 names the
// last column itself and gives an empty page, not a refusal.
TEST_F(RowFieldsTest, ColumnPagesGoOnFromTheLastPosition) {
  const std::int64_t id = entry("t5", std::int64_t{1});
  const struct {
    std::optional<std::uint64_t> after;
    std::vector<std::string> names;
    // Held as Json so that a position and null can be compared in the same way.
    Json next;
  } pages[] = {
      {std::nullopt, {"a", "b"}, 1}, {1, {"c", "d"}, 3}, {3, {"e"}, nullptr}, {4, {}, nullptr},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.after ? std::to_string(*p.after) : "none");
    const Json got = fields("t5", id, p.after, 2);
    std::vector<std::string> names;
    for (const Json& e : got["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, p.names);
    EXPECT_EQ(got["nextAfter"], p.next);
  }
  // Five columns have the positions 0 to 4, so 5 is no position that a page could have ended on,
  // and it is refused instead of giving an empty page.
  EXPECT_EQ(refusal({{"kind", "rowFields"}, {"table", "t5"}, {"entryId", id}, {"after", 5}, {"limit", 2}}), kInvalidReview);

  const Json all = fields("t5", id, std::nullopt, 100);
  EXPECT_EQ(all["policy"], "domain-state");
  EXPECT_EQ(all["restricted"], false);
  // Integers travel as decimal text, not as JSON numbers. The key column a has primary 1, the
  // plain column b below has 0.
  EXPECT_EQ(all["entries"][0], (Json{{"name", "a"}, {"primary", 1}, {"source", {{"type", "integer"}, {"decimal", "1"}}},
                                     {"target", {{"type", "integer"}, {"decimal", "1"}}}}));
  EXPECT_EQ(all["entries"][1]["primary"], 0);
  EXPECT_EQ(all["entries"][1]["target"]["text"], "B");
  EXPECT_EQ(all["entries"][3]["source"], (Json{{"type", "null"}}));
  // The byte length counts the stored bytes, not the Base64 characters: 00 and ff are 2 bytes and
  // become the four characters "AP8=". The leading zero byte does not end the value.
  EXPECT_EQ(all["entries"][4]["source"],
            (Json{{"type", "blob"}, {"base64", "AP8="}, {"byteLength", 2}, {"offset", 0}, {"nextOffset", nullptr}}));

  for (std::uint64_t limit : {0, 101}) {
    EXPECT_EQ(refusal({{"kind", "rowFields"}, {"table", "t5"}, {"entryId", id}, {"limit", limit}}), kInvalidReview);
  }
}

TEST_F(RowFieldsTest, CellsAreWrittenTagFirstInTheirOwnOrder) {
  const std::int64_t id = entry("t5", std::int64_t{1});
  // The query is built directly here, without the decoder, and the reply is compared as raw text.
  // Parsed Json sorts its keys, so it could not show that "kind" and "type" are written first.
  const std::string text = json::encode_json_text(run_backup_review(
      {tasks, kPlannedOwner, kPlannedTaskId},
      ReviewQuery{ReviewRowFieldQuery{"t5", id, "b", Side::target, 0}}));
  EXPECT_EQ(text, "{\"kind\":\"rowField\",\"table\":\"t5\",\"entryId\":" + std::to_string(id) +
                      ",\"column\":\"b\",\"side\":\"target\",\"value\":{\"type\":\"text\",\"base64\":\"Qg==\","
                      "\"text\":\"B\",\"byteLength\":1,\"offset\":0,\"nextOffset\":null}}");
}

// A chunk holds at most 4096 bytes, so 10000 bytes come as 4096, 4096 and 1808. An offset equal to
// the length is still valid and gives an empty chunk with no next offset; one byte further is
// refused.
TEST_F(RowFieldsTest, LongBlobsComeInChunks) {
  const struct {
    std::uint64_t offset;
    std::size_t bytes;
    Json next;
  } chunks[] = {{0, 4096, 4096}, {4096, 4096, 8192}, {8192, 1808, nullptr}, {10000, 0, nullptr}};
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.offset);
    const Json got = cell("blob", c.offset);
    EXPECT_EQ(got["type"], "blob");
    EXPECT_EQ(got["byteLength"], 10000);
    EXPECT_EQ(got["offset"], c.offset);
    // The blob is random, so its length is compared and not its content.
    EXPECT_EQ(base64_decode(got["base64"].get<std::string>())->size(), c.bytes);
    EXPECT_EQ(got["nextOffset"], c.next);
  }
  EXPECT_EQ(cell("blob", 10000)["base64"], "");
  EXPECT_EQ(cell_refusal("blob", 10001), kInvalidReview);
}

TEST_F(RowFieldsTest, TextChunksEndOnACharacterBoundary) {
  // 4095 'a', then the two bytes of 'é' at 4095 and 4096, then "bbbb": 4101 bytes.
  const Json first = cell("cut", 0);
  // A full chunk of 4096 bytes would end between the two bytes of 'é'. The cut goes back to 4095,
  // and nextOffset says the same, so the next chunk starts with the whole character and no byte is
  // lost or sent twice.
  EXPECT_EQ(first["text"], std::string(4095, 'a'));
  EXPECT_EQ(base64_decode(first["base64"].get<std::string>())->size(), 4095u);
  EXPECT_EQ(first["byteLength"], 4101);
  EXPECT_EQ(first["nextOffset"], 4095);
  const Json second = cell("cut", 4095);
  // Two bytes of 'é' and four of "bbbb" make 6, and 4095 + 6 is the full length of 4101, so there
  // is no next offset.
  EXPECT_EQ(second["text"], "ébbbb");
  EXPECT_TRUE(second["nextOffset"].is_null());
  // An offset inside the character: the bytes travel in Base64 only.
  const Json inside = cell("cut", 4096);
  EXPECT_TRUE(inside["text"].is_null());
  // 'é' is c3 a9 in UTF-8. Offset 4096 falls on its second byte, a9, which cannot start a
  // character, so the text is null while Base64 still carries the five bytes.
  EXPECT_EQ(*base64_decode(inside["base64"].get<std::string>()), (std::vector<std::uint8_t>{0xa9, 'b', 'b', 'b', 'b'}));
  EXPECT_EQ(cell("short", 0)["text"], "héllo");
  // Stored text that is no UTF-8 at all.
  const Json invalid = cell("text", 0);
  EXPECT_TRUE(invalid["text"].is_null());
  EXPECT_EQ(invalid["base64"], "/0E=");
}

TEST_F(RowFieldsTest, NumbersAndNulls) {
  // A real comes twice: as positional decimal digits and as the hexadecimal bits of the double,
  // which are exact whatever the digits look like.
  EXPECT_EQ(cell("half", 0), (Json{{"type", "real"}, {"decimal", "0.5"}, {"bits", "3fe0000000000000"}}));
  EXPECT_EQ(cell("big", 0)["decimal"], "1" + std::string(21, '0'));
  EXPECT_EQ(cell("int", 0), (Json{{"type", "integer"}, {"decimal", "-42"}}));
  EXPECT_EQ(cell("int", 0, "target"), (Json{{"type", "integer"}, {"decimal", "7"}}));
  EXPECT_EQ(cell("nul", 0), (Json{{"type", "null"}}));
  // A row the target lacks has no target value.
  EXPECT_TRUE(cell("half", 0, "target").is_null());
  // Integers, reals and NULL have no chunks, so any offset but 0 is out of range for them.
  for (const char* key : {"int", "half", "nul"}) EXPECT_EQ(cell_refusal(key, 1), kInvalidReview) << key;
}

TEST(ReviewRealDecimal, ShortestPositionalDigits) {
  const struct {
    double value;
    // Null marks the one case whose expected text is too long for the table; the loop builds it.
    const char* text;
  } cases[] = {
      {1.0, "1"},          {0.1, "0.1"},      {0.5, "0.5"},          {-2.25, "-2.25"},     {123456.789, "123456.789"},
      {1e-7, "0.0000001"}, {-0.0, "-0"},      {0.0, "0"},            {1e21, "1000000000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},             {-std::numeric_limits<double>::infinity(), "-inf"},
      {5e-324, nullptr},
  };
  for (const auto& c : cases) {
    // The smallest subnormal: 323 zeros after the point, then its one digit.
    const std::string text = c.text != nullptr ? c.text : "0." + std::string(323, '0') + "5";
    EXPECT_EQ(review_real_decimal(c.value), text) << text;
    if (std::isfinite(c.value)) {
      // The digits have to read back as the same double. This comparison cannot tell -0 from 0,
      // since the two are equal; the text comparison above does.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
    }
  }
}

TEST_F(RowFieldsTest, RestrictedRowsAreNeverRead) {
  const std::int64_t id = entry("secrets", std::int64_t{1});
  const Json got = fields("secrets", id, std::nullopt, 10);
  // The whole reply is compared, so a column name or value slipping into it would fail the test.
  // The page answers with a flag and no entries, whereas a request for a single cell of the same
  // row is refused.
  EXPECT_EQ(got, (Json{{"kind", "rowFields"}, {"table", "secrets"}, {"entryId", id}, {"policy", "schema"},
                       {"restricted", true}, {"entries", Json::array()}, {"nextAfter", nullptr}}));
  EXPECT_EQ(refusal({{"kind", "rowField"}, {"table", "secrets"}, {"entryId", id}, {"column", "value"},
                     {"side", "source"}, {"offset", 0}}),
            kInvalidReview);
}

TEST_F(RowFieldsTest, ARowOnlyInTheTargetHasNoSourceSide) {
  const std::int64_t id = entry("only_target", std::int64_t{3});
  const Json got = fields("only_target", id, std::nullopt, 10);
  ASSERT_EQ(got["entries"].size(), 3u);
  // A missing side is a bare null. A stored NULL is an object with the type "null" instead, so a
  // reader can tell "no row" from "a row with an empty column".
  for (const Json& e : got["entries"]) EXPECT_TRUE(e["source"].is_null()) << e;
  EXPECT_EQ(got["entries"][1]["target"]["text"], "w");
  EXPECT_TRUE(page({{"kind", "rowField"}, {"table", "only_target"}, {"entryId", id}, {"column", "w"},
                    {"side", "source"}, {"offset", 0}})["value"].is_null());
}

TEST_F(RowFieldsTest, MalformedRequestsAndVanishedRows) {
  const std::int64_t id = entry("t5", std::int64_t{1});
  const auto field = [&](std::string table, std::int64_t entry_id, std::string column, std::uint64_t offset) {
    return Json{{"kind", "rowField"}, {"table", std::move(table)}, {"entryId", entry_id}, {"column", std::move(column)},
                {"side", "source"}, {"offset", offset}};
  };
  // The valid request is column b of the t5 row at offset 0, and each case spoils one part of it.
  // The last one asks for a column that "cells" does have, so that the entry's table is the only
  // thing wrong.
  const Json cases[] = {
      field("t5", id, "B", 0),                       // column names compare exactly
      field("t5", id, "b\" FROM t5 --", 0),          // a name that is no column never reaches SQL
      field("t5", id, std::string(257, 'b'), 0),
      field("t5", id, "b", 9007199254740992),
      field("nope", id, "b", 0),                     // not a table of the plan
      field(std::string(257, 't'), id, "b", 0),
      field("t5", 0, "b", 0),
      field("t5", 9007199254740992, "b", 0),
      field("t5", 999, "b", 0),                      // no such entry
      field("cells", id, "v", 0),                    // the entry is another table's
  };
  for (const Json& q : cases) {
    SCOPED_TRACE(q.dump().substr(0, 120));
    EXPECT_EQ(refusal(q), kInvalidReview);
  }

  const std::int64_t gone = entry("gone", std::int64_t{1});
  // The plan still lists the row after it is deleted from the source, so these requests are well
  // formed. They get "backup/changed" and not the refusal for malformed ones.
  plan.source_sql("DELETE FROM gone");
  const CommandError missing("backup/changed", "Review row is missing from its snapshot");
  EXPECT_EQ(refusal(field("gone", gone, "v", 0)), missing);
  EXPECT_EQ(refusal({{"kind", "rowFields"}, {"table", "gone"}, {"entryId", gone}, {"limit", 5}}), missing);
  // A failed review leaves the task parked, so it can still be used.
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
}

}  // namespace
}  // namespace qm::restore
