/*
 * Checks the byte form of a row's primary key: an 8-byte little-endian count, then for each value
 * a tag byte (1 integer, 2 real, 3 text, 4 blob) and either its 8 bytes or an 8-byte length and
 * the bytes. The count has to be appended before the values. Keys are encoded from statement
 * columns and from owned values and decoded again, and damaged ones must fail with one common
 * error.
 */
#include "restore/base/row_key.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/hex.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;

const CommandError kInvalidIdentity("backup/invalid-archive", "Invalid backup row identity");

sql::Connection key_test_db() { return sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

// The one-column key of the value `select_expr` yields, as hex.
std::string one_value_key(sql::Connection& conn, const std::string& select_expr) {
  // The statement must be stepped to its row before column 0 can be read.
  sql::Statement st = conn.prepare("SELECT " + select_expr);
  EXPECT_TRUE(st.step());
  RowKey key;
  append_row_key_count(key, 1);
  encode_row_key_value(key, st, 0);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::vector<std::uint8_t> unhex(std::string_view text) { return *hex_decode(text); }

// Adjacent literals separate count, tag and payload. Text 'ab' takes 8 + 1 + 8 + 2 = 19 bytes;
// real 1.0 has the bits 3ff0000000000000, stored lowest byte first.
TEST(RowKey, EncodingOfEachStorageClass) {
  auto conn = key_test_db();
  struct Case {
    const char* rule;
    const char* select_expr;
    const char* hex;
  } cases[] = {
      {"integer key 1: 17 bytes", "1", "0100000000000000" "01" "0100000000000000"},
      {"negative integer in two's complement", "-1", "0100000000000000" "01" "ffffffffffffffff"},
      {"real 1.0 as its bit pattern", "1.0", "0100000000000000" "02" "000000000000f03f"},
      {"two-letter text: 19 bytes", "'ab'", "0100000000000000" "03" "0200000000000000" "6162"},
      {"text 'a'", "'a'", "0100000000000000" "03" "0100000000000000" "61"},
      {"empty blob has a length and no bytes", "x''", "0100000000000000" "04" "0000000000000000"},
      {"text that is not UTF-8 keeps its bytes", "CAST(x'ff00' AS TEXT)", "0100000000000000" "03" "0200000000000000" "ff00"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_value_key(conn, c.select_expr), c.hex) << c.rule;
  EXPECT_NE(one_value_key(conn, "1"), one_value_key(conn, "1.0")) << "integer 1 and real 1.0 name different rows";
}

TEST(RowKey, NullKeyValueIsRefusedAndAppendsNothing) {
  auto conn = key_test_db();
  sql::Statement st = conn.prepare("SELECT NULL");
  ASSERT_TRUE(st.step());
  RowKey key;
  append_row_key_count(key, 1);
  EXPECT_EQ(error_of([&] { encode_row_key_value(key, st, 0); }),
            CommandError("db/error", "backup row has a null primary identity"));
  // Still just the count: the null is refused before its tag or anything else is written.
  EXPECT_EQ(key.size(), 8u);
  EXPECT_EQ(error_of([&] { encode_row_key_value(key, sql::Value{}); }),
            CommandError("db/error", "backup row has a null primary identity"));
  EXPECT_EQ(key.size(), 8u);
}

TEST(RowKey, DecodesWhatItEncodes) {
  // Owned values encode exactly as column values do, and decode back to the same storage class.
  const std::vector<sql::Value> values = {std::int64_t{5}, -0.0, std::string("q\"t"), std::vector<std::uint8_t>{},
                                          std::vector<std::uint8_t>{0, 255}};
  RowKey key;
  append_row_key_count(key, values.size());
  for (const auto& v : values) encode_row_key_value(key, v);
  const auto decoded = decode_backup_row_key(key, values.size());
  ASSERT_EQ(decoded.size(), values.size());
  EXPECT_EQ(decoded[0], values[0]);
  // -0.0 equals 0.0, so a plain comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(std::get<double>(decoded[1])));
  EXPECT_EQ(decoded[2], values[2]);
  EXPECT_EQ(decoded[3], values[3]) << "an empty blob decodes";
  EXPECT_EQ(decoded[4], values[4]);
}

TEST(RowKey, DamagedIdentitiesFailAlike) {
  const std::string key5 = "0100000000000000" "01" "0500000000000000";
  // The undamaged key decodes, so the failures below come from the damage alone.
  EXPECT_EQ(decode_backup_row_key(unhex(key5), 1), (std::vector<sql::Value>{std::int64_t{5}}));
  struct Case {
    const char* rule;
    std::string hex;
    std::uint64_t expected;
  } cases[] = {
      {"another count than the table's key", key5, 2},
      {"fewer than 8 bytes", "01000000000000", 1},
      {"nothing at all", "", 0},
      {"tag 0 (null has no tag)", "0100000000000000" "00" "0500000000000000", 1},
      {"tag 5", "0100000000000000" "05" "0500000000000000", 1},
      {"value cut short", "0100000000000000" "01" "05000000", 1},
      {"text length past the end", "0100000000000000" "03" "0300000000000000" "6162", 1},
      {"text length beyond any size", "0100000000000000" "03" "ffffffffffffffff" "6162", 1},
      {"one trailing byte", key5 + "00", 1},
      {"a count no string could hold", "ffffffffffffffff", 0xffffffffffffffffULL},
  };
  // The last case expects the very count it carries, so comparing counts cannot refuse it;
  // decoding has to fail on the absent values. Likewise a text length of all ff has to be checked
  // against the bytes left, since adding it to an offset would wrap around. Empty input fails even
  // with 0 expected, because the count itself is missing.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { decode_backup_row_key(unhex(c.hex), c.expected); }), kInvalidIdentity) << c.rule;
}

}  // namespace
}  // namespace qm::restore
