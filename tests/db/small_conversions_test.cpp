// The small per-element rules that other subsystems' list operations apply: the credential choice, row
// values and the listed-row steps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/encode.h"
#include "restore/base/credential_choice.h"
#include "db/row_values.h"
#include "support/test_support.h"

namespace qm::db {
namespace {

using testing_support::error_of;

TEST(CredentialChoice, FourNamesAndTheUndeclaredVariantError) {
  EXPECT_EQ(json::decode_json<restore::CredentialChoice>(R"("targetRoaming")"), restore::CredentialChoice::target_roaming);
  EXPECT_EQ(json::encode_json_text(restore::CredentialChoice::source_local), R"("sourceLocal")");
  try {
    json::decode_json<restore::CredentialChoice>(R"("sourcelocal")");
    FAIL() << "accepted";
  } catch (const json::DecodeError& e) {
    EXPECT_EQ(e.text(),
              "unknown variant `sourcelocal`, expected one of `sourceLocal`, `sourceRoaming`, `targetLocal`, "
              "`targetRoaming` at line 1 column 13");
  }
}

TEST(RowValues, EveryColumnAsAnOwnedValue) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sql::Statement st = prepare_statement(conn, "SELECT NULL, -5, 2.5, 'txt', x'00ff', CAST(x'ff' AS TEXT)");
  const std::vector<sql::Value> values = query_row(st, {}, [](const Row& r) { return row_values(r); });
  EXPECT_EQ(values, (std::vector<sql::Value>{std::monostate{}, std::int64_t{-5}, 2.5, std::string("txt"),
                                             std::vector<std::uint8_t>{0, 255}, std::string("\xff")}));
}

TEST(RowValues, RunOfColumnsStopsAtTheRowsEnd) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sql::Statement st = prepare_statement(conn, "SELECT 1, 2.0, 'three'");
  ASSERT_TRUE(st.step());
  const Row row(st);
  EXPECT_EQ(read_row_values(row, 1, 3), (std::vector<sql::Value>{2.0, std::string("three")}));
  EXPECT_TRUE(read_row_values(row, 2, 2).empty());
  std::vector<sql::Value> out = {std::int64_t{9}};
  EXPECT_EQ(error_of([&] { out = read_row_values(row, 0, 4); }), column_index_out_of_range_error(3));
  EXPECT_EQ(out, (std::vector<sql::Value>{std::int64_t{9}})) << "nothing of the failed run is answered";
}

}  // namespace
}  // namespace qm::db