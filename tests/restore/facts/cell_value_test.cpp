/*
 * Checks how a SQLite value travels as a typed text cell, from the database into a JSON record and
 * back. A value becomes a cell through cell_from_value or cells_of_row, the cells sit in a
 * RowPatch that is written and read as one JSON line, and cell_to_sql_value or values_from_cells
 * turns them into values to bind again. Refusals come at two stages with different errors: JSON
 * decoding judges the shape of the record, while the text inside a cell is judged when it becomes
 * a value. The tests that need a database open their own in memory.
 */
#include "restore/facts/cell_value.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "db/query.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;

// The refusals of cell_to_sql_value and values_from_cells tested here share this one error,
// whatever the cell type. Errors in the JSON around a cell carry the code "internal" instead.
const CommandError kBadFact("backup/invalid-archive", "Invalid full-backup restore fact");

// Each row is checked in both directions, so its text must be the exact form the encoder writes. A
// real is written as the 16 hex digits of its bits: 1.0 has sign 0, exponent field 3ff and
// fraction 0, which gives 3ff0000000000000. Text goes through Base64 just as a blob does, so the
// bytes ff fe survive as //4= although they are not UTF-8.
TEST(CellValue, EncodingExamples) {
  struct Case {
    const char* rule;
    sql::Value value;
    Cell cell;
  } cases[] = {
      {"negative integer", std::int64_t{-5}, {CellType::Integer, "-5"}},
      {"smallest integer", std::numeric_limits<std::int64_t>::min(), {CellType::Integer, "-9223372036854775808"}},
      {"one point zero", 1.0, {CellType::Real, "3ff0000000000000"}},
      {"negative zero keeps its sign bit", -0.0, {CellType::Real, "8000000000000000"}},
      {"infinity keeps its bits", std::numeric_limits<double>::infinity(), {CellType::Real, "7ff0000000000000"}},
      {"small real is zero padded", 5e-324, {CellType::Real, "0000000000000001"}},
      {"text", std::string("abc"), {CellType::Text, "YWJj"}},
      {"text that is not UTF-8", std::string("\xff\xfe"), {CellType::Text, "//4="}},
      {"empty blob", std::vector<std::uint8_t>{}, {CellType::Blob, ""}},
      {"blob", std::vector<std::uint8_t>{0, 1, 2}, {CellType::Blob, "AAEC"}},
      {"null", std::monostate{}, {CellType::Null, ""}},
  };
  for (const auto& c : cases) {
    // As doubles, -0.0 and 0.0 compare equal, so it is this comparison of texts that pins the sign
    // bit.
    EXPECT_EQ(cell_from_value(c.value), c.cell) << c.rule;
    EXPECT_EQ(cell_to_sql_value(c.cell), c.value) << c.rule;
  }
}

// The decoder takes more spellings than the encoder writes: a plus sign, leading zeros and
// upper-case hex. For a real the value counts, not the length: 003ff0000000000000 has 18 digits
// and reads as 1.0, while 10000000000000000 is 2^64 and does not fit. An exponent field of all
// ones with a non-zero fraction is a NaN, so 7ff0000000000001 is refused although 7ff0000000000000
// is infinity. YR== holds the same byte as YQ==, but its four unused bits are 0001 instead of
// zero.
TEST(CellValue, DecodingTable) {
  struct Case {
    const char* rule;
    Cell cell;
    std::optional<sql::Value> value;  // nullopt: refused
  } cases[] = {
      {"plus zero", {CellType::Integer, "+0"}, std::int64_t{0}},
      {"minus zero", {CellType::Integer, "-0"}, std::int64_t{0}},
      {"leading zeros", {CellType::Integer, "007"}, std::int64_t{7}},
      {"largest integer", {CellType::Integer, "9223372036854775807"}, std::numeric_limits<std::int64_t>::max()},
      {"one past the largest", {CellType::Integer, "9223372036854775808"}, std::nullopt},
      {"one below the smallest", {CellType::Integer, "-9223372036854775809"}, std::nullopt},
      {"empty integer", {CellType::Integer, ""}, std::nullopt},
      {"lone minus", {CellType::Integer, "-"}, std::nullopt},
      {"lone plus", {CellType::Integer, "+"}, std::nullopt},
      {"two signs", {CellType::Integer, "+-1"}, std::nullopt},
      {"blank in integer", {CellType::Integer, " 1"}, std::nullopt},
      {"hex in integer", {CellType::Integer, "1a"}, std::nullopt},
      {"real with plus", {CellType::Real, "+3ff0000000000000"}, 1.0},
      {"real in upper case", {CellType::Real, "3FF0000000000000"}, 1.0},
      {"real with more leading zeros", {CellType::Real, "003ff0000000000000"}, 1.0},
      {"real with 0x prefix", {CellType::Real, "0x3ff0000000000000"}, std::nullopt},
      {"real with minus", {CellType::Real, "-1"}, std::nullopt},
      {"real above 64 bits", {CellType::Real, "10000000000000000"}, std::nullopt},
      {"real NaN", {CellType::Real, "7ff8000000000000"}, std::nullopt},
      {"real signalling NaN", {CellType::Real, "7ff0000000000001"}, std::nullopt},
      {"empty real", {CellType::Real, ""}, std::nullopt},
      {"lone plus real", {CellType::Real, "+"}, std::nullopt},
      {"text base64 without padding", {CellType::Text, "YQ"}, std::nullopt},
      {"text base64 url alphabet", {CellType::Text, "-_8="}, std::nullopt},
      {"blob base64 with blank", {CellType::Blob, "AA EC"}, std::nullopt},
      {"blob base64 non-canonical bits", {CellType::Blob, "YR=="}, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) {
      EXPECT_EQ(cell_to_sql_value(c.cell), *c.value) << c.rule;
    } else {
      EXPECT_EQ(error_of([&] { cell_to_sql_value(c.cell); }), kBadFact) << c.rule;
    }
  }
}

// One bad cell refuses the whole list with the error a single cell would give, so a caller gets no
// partial list to bind.
TEST(CellValue, ListStopsAtFirstBadCell) {
  std::vector<Cell> cells = {{CellType::Integer, "1"}, {CellType::Real, "zz"}, {CellType::Integer, "x"}};
  EXPECT_EQ(error_of([&] { values_from_cells(cells); }), kBadFact);
  // Shrinking drops both bad cells and leaves the one good integer.
  cells.resize(1);
  EXPECT_EQ(values_from_cells(cells), std::vector<sql::Value>{std::int64_t{1}});
}

TEST(CellValue, RowOfEveryClassRoundTripsThroughSqlite) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Columns without a declared type apply no conversion on insert, so each value keeps the storage
  // class it came with.
  conn.exec("CREATE TABLE t(a, b, c, d, e)");
  // The bytes c3 28 are not valid UTF-8, since c3 opens a two-byte sequence that 28 cannot
  // continue. The cast relabels them as TEXT without changing them, which puts text into the row
  // that JSON could not hold as a plain string.
  conn.exec("INSERT INTO t VALUES (-9223372036854775808, -0.0, CAST(x'c328' AS TEXT), x'', NULL)");
  auto read = db::prepare_statement(conn, "SELECT * FROM t");
  // The cells are built inside the callback, while the statement still stands on the row. SQLite's
  // column data does not outlive the next step or reset.
  std::vector<Cell> cells = db::query_row(read, {}, [](const db::Row& r) { return cells_of_row(r.statement()); });
  // This has to stop the test on failure, because the next line indexes the cells.
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[2], (Cell{CellType::Text, "wyg="}));

  RowPatch patch{"t", {"a", "b", "c", "d", "e"}, cells, false};
  RowPatch back = row_patch_from_json_text(row_patch_to_json_text(patch));
  EXPECT_EQ(back, patch);

  // The table is emptied so that the later reads can see just the row rebuilt from the cells.
  conn.exec("DELETE FROM t");
  auto insert = db::prepare_statement(conn, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  auto values = values_from_cells(back.values);
  db::execute(insert, {values[0], values[1], values[2], values[3], values[4]});
  // The storage classes are checked apart from the contents, because text and blob cells both hold
  // Base64 and differ by their type alone.
  auto check = db::prepare_statement(conn, "SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e) FROM t");
  EXPECT_EQ(db::query_row(check, {}, [](const db::Row& r) {
              return r.text(0) + " " + r.text(1) + " " + r.text(2) + " " + r.text(3) + " " + r.text(4);
            }),
            "integer real text blob null");
  // Comparing cells instead of SQL values makes this a check of bits, so a lost sign on -0.0 would
  // show.
  EXPECT_EQ(db::query_row(read, {}, [](const db::Row& r) { return cells_of_row(r.statement()); }), cells);
}

// append_cell_json writes a column straight from the statement, without a Cell in between. Its
// output must match the text made from a RowPatch byte for byte, so that both ways of writing give
// the same record. The blob starts with a zero byte, which would cut it short if it were handled
// as a C string.
TEST(CellValue, StreamedCellTextIsTheRecordText) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.exec("CREATE TABLE t(a, b, c, d, e)");
  conn.exec("INSERT INTO t VALUES (-9223372036854775808, -0.0, CAST(x'c328' AS TEXT), x'00ff', NULL)");
  auto read = db::prepare_statement(conn, "SELECT * FROM t");
  // Columns can be read only while the statement stands on a row, so the step must succeed before
  // the loop starts.
  ASSERT_TRUE(read.step());
  // The frame around the cells is spelled out by hand in the member order of the record: table,
  // columns, values, delete.
  std::string streamed = R"({"table":"t","columns":["a","b","c","d","e"],"values":[)";
  for (int i = 0; i < 5; ++i) {
    if (i > 0) streamed += ',';
    append_cell_json(streamed, read, i);
  }
  streamed += R"(],"delete":false})";
  // The statement has not moved since the loop, so cells_of_row reads the same row again. The
  // record text ends at its closing brace; the line feed between records is not part of it.
  EXPECT_EQ(streamed, row_patch_to_json_text(RowPatch{"t", {"a", "b", "c", "d", "e"}, cells_of_row(read), false}));
}

// A null cell is written without a value member, yet a value of null is accepted on reading. The
// array form carries the four members by position: table, columns, values, delete.
TEST(CellValue, JsonForm) {
  RowPatch patch{"books", {"id", "n"}, {{CellType::Text, "YWJj"}, {CellType::Null, ""}}, true};
  EXPECT_EQ(row_patch_to_json_text(patch),
            R"({"table":"books","columns":["id","n"],"values":[{"type":"text","value":"YWJj"},{"type":"null"}],"delete":true})");
  // Members in any order, and the array form of the record.
  EXPECT_EQ(row_patch_from_json_text(
                R"({"delete":true,"values":[{"value":"YWJj","type":"text"},{"value":null,"type":"null"}],"columns":["id","n"],"table":"books"})"),
            patch);
  EXPECT_EQ(row_patch_from_json_text(R"(["books",["id","n"],[{"type":"text","value":"YWJj"},{"type":"null"}],true])"),
            patch);
}

// The lines of the restore facts are read through a shortcut for their one exact shape; every line, of
// that shape or close to it, reads to the patch that the general decoder of the parsed value gives.
TEST(CellValue, ALineReadsAsItsParsedValueWhateverItsShape) {
  const char* lines[] = {
      R"({"table":"t","columns":["a","b","c","d","e"],"values":[{"type":"integer","value":"-5"},)"
      R"({"type":"real","value":"3ff0000000000000"},{"type":"text","value":"YWJj"},{"type":"blob","value":""},)"
      R"({"type":"null"}],"delete":false})"
      "\n",
      R"({"table":"books","columns":["id"],"values":[{"type":"text","value":"YWJj"}],"delete":true})",
      R"({"table":"t","columns":[],"values":[],"delete":false})",
      R"({"table":"t\u0041","columns":["a\"b","c\\d"],"values":[{"type":"text","value":"YQ\u003d\u003d"}],)"
      R"("delete":false})",
      "{\"table\":\"caf\xc3\xa9\",\"columns\":[\"\xc3\xa9\"],\"values\":[{\"type\":\"null\"}],\"delete\":true}",
      R"({"table": "t","columns":["a"],"values":[{"type":"null"}],"delete":false})",
      R"({"table":"t","columns":["a"],"values":[{"type":"null"}],"delete":false})"
      "\r\n",
      R"({"columns":["a"],"table":"t","values":[{"value":"1","type":"integer"}],"delete":false})",
      R"({"table":"t","columns":["a"],"values":[{"type":"null","value":null}],"delete":false})",
  };
  for (const char* line : lines) {
    EXPECT_EQ(row_patch_from_json_text(line), row_patch_from_json(nlohmann::json::parse(line))) << line;
  }
  // Bytes that are not UTF-8 are refused in the exact shape too.
  EXPECT_NE(error_of([] {
              (void)row_patch_from_json_text("{\"table\":\"t\xff\",\"columns\":[],\"values\":[],\"delete\":false}");
            }),
            testing_support::kNoError);
}

// Errors from an already parsed value carry no position, while those from a line end in one. The
// column counts from 1 and names the last character read: the record without delete is 38
// characters long, and the missing field is noticed at its closing brace in column 38.
TEST(CellValue, JsonErrors) {
  struct Case {
    const char* rule;
    const char* cell_json;
    const char* message;
  } cases[] = {
      {"undeclared variant", R"({"type":"bool","value":"1"})",
       "unknown variant `bool`, expected one of `null`, `integer`, `real`, `text`, `blob`"},
      {"value is not a string", R"({"type":"integer","value":5})", "invalid type: integer `5`, expected a string"},
      {"null with a string value", R"({"type":"null","value":"x"})", R"(invalid type: string "x", expected unit variant Cell::Null)"},
      {"missing value", R"({"type":"text"})", "missing field `value`"},
      {"missing type", R"({"value":"YQ=="})", "missing field `type`"},
      {"undeclared member", R"({"type":"null","extra":1})", R"(invalid value: string "extra", expected "type" or "value")"},
      {"empty object", "{}", "missing field `type`"},
      {"tag object with a value", R"({"type":{"blob":1},"value":"AA=="})", "invalid type: integer `1`, expected unit"},
      {"empty array", "[]", "invalid length 0, expected adjacently tagged enum Cell"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { cell_from_json(nlohmann::json::parse(c.cell_json)); }).display(),
              CommandError("internal", c.message).display())
        << c.rule;
  }
  EXPECT_EQ(error_of([&] { row_patch_from_json_text(R"({"table":"t","columns":[],"values":[]})"); }).display(),
            CommandError("internal", "missing field `delete` at line 1 column 38").display());
  EXPECT_EQ(error_of([&] { row_patch_from_json_text(R"({"table":"t","columns":[],"values":[],"delete":false,"x":1})"); }).display(),
            CommandError("internal", "unknown field `x`, expected one of `table`, `columns`, `values`, `delete` at line 1 column 56").display());
  EXPECT_EQ(error_of([&] { row_patch_from_json_text(R"({"table":"t","columns":[],"values":[],"delete":0})"); }).display(),
            CommandError("internal", "invalid type: integer `0`, expected a boolean at line 1 column 48").display());
  // These cases need the raw line. A parsed JSON object holds a key once, so a repeated tag could
  // no longer be seen there, and text after the first object is an error of the line, not of a
  // value.
  struct LineCase {
    const char* rule;
    const char* line;
    const char* message;
  } lines[] = {
      {"second object on the line", R"({"table":"t","columns":[],"values":[],"delete":false}{})",
       "trailing characters at line 1 column 54"},
      {"tag differs in letter case", R"(["t",[],[{"type":"Null"}],false])",
       "unknown variant `Null`, expected one of `null`, `integer`, `real`, `text`, `blob` at line 1 column 23"},
      {"repeated tag", R"(["t",[],[{"type":"text","type":"text"}],false])", "duplicate field `type` at line 1 column 30"},
      {"one-element cell array", R"(["t",[],[["null"]],false])",
       "invalid length 1, expected adjacently tagged enum Cell at line 1 column 17"},
      {"short row patch array", R"(["t",[],[]])", "invalid length 3, expected struct RowPatch with 4 elements at line 1 column 11"},
  };
  for (const LineCase& c : lines) {
    EXPECT_EQ(error_of([&] { row_patch_from_json_text(c.line); }).display(), CommandError("internal", c.message).display())
        << c.rule;
  }
  // The tag may be an object naming the variant with a null content.
  EXPECT_EQ(cell_from_json(nlohmann::json::parse(R"({"type":{"blob":null},"value":"AA=="})")), (Cell{CellType::Blob, "AA=="}));
  EXPECT_NE(error_of([&] { row_patch_from_json_text(R"({"table":"t","columns":[],"values":[],"delete":tru})"); })
                .message.find("expected ident"),
            std::string::npos);
  // The content is buffered until the tag is known; the line feed that ends a line is whitespace.
  EXPECT_EQ(row_patch_from_json_text("[\"t\",[\"a\"],[{\"value\":\"+7FF\",\"type\":\"real\"},[\"null\",null]],false]\n").values,
            (std::vector<Cell>{{CellType::Real, "+7FF"}, {CellType::Null, ""}}));
  EXPECT_EQ(row_patch_from_json_text(R"({"table":"t","columns":["a"],"values":[{"type":"null","value":null}],"delete":false})")
                .values[0],
            (Cell{CellType::Null, ""}));
}

}  // namespace
}  // namespace qm::restore
