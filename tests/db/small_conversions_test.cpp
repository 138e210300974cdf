// The small per-element rules that other subsystems' list operations apply: chat attachments, the
// credential choice, row values and the listed-row steps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/encode.h"
#include "assistant/chat_attachments.h"
#include "restore/credential_choice.h"
#include "db/row_values.h"
#include "support/test_support.h"

namespace qm::db {
namespace {

using testing_support::error_of;

TEST(ChatAttachments, ElementsBecomeImagesOrSelections) {
  struct Case {
    const char* rule;
    const char* payload;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"no attachments", R"({"text":"hi"})", std::nullopt},
      {"attachments not an array", R"({"attachments":{"kind":"image"}})", std::nullopt},
      {"payload not an object", "[1]", std::nullopt},
      {"empty array", R"({"attachments":[]})", "[]"},
      {"image without name", R"({"attachments":[{"kind":"image","cacheKey":"c1","extra":1}]})",
       R"([{"cacheKey":"c1","kind":"image","name":null}])"},
      {"image values are copied", R"({"attachments":[{"kind":"image","cacheKey":7,"name":{"b":1,"a":2}}]})",
       R"([{"cacheKey":7,"kind":"image","name":{"a":2,"b":1}}])"},
      {"selection whose text is no string", R"({"attachments":[{"kind":"selection","text":5}]})",
       R"([{"cfiRange":null,"chapterHref":null,"kind":"selection","text":""}])"},
      {"selection copies anchor and chapter",
       R"j({"attachments":[{"text":"quote","anchor":{"cfi":"epubcfi(/6/4)"},"chapterHref":"ch1.xhtml"}]})j",
       R"j([{"cfiRange":{"cfi":"epubcfi(/6/4)"},"chapterHref":"ch1.xhtml","kind":"selection","text":"quote"}])j"},
      {"any other element is a selection, order kept", R"({"attachments":[3,{"kind":"Image"},{"kind":"image"}]})",
       R"([{"cfiRange":null,"chapterHref":null,"kind":"selection","text":""},)"
       R"({"cfiRange":null,"chapterHref":null,"kind":"selection","text":""},)"
       R"({"cacheKey":null,"kind":"image","name":null}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(assistant::chat_attachments_json(nlohmann::json::parse(c.payload)), c.stored) << c.rule;
}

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