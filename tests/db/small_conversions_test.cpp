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
#include "db/listed_rows.h"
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

// A table of rows a reader can find, standing in for the owning subsystem's reader.
struct FakeTable {
  std::map<int, std::string> rows;
  std::optional<std::string> operator()(const int& id) const {
    const auto it = rows.find(id);
    return it == rows.end() ? std::nullopt : std::optional(it->second);
  }
};

TEST(ListedRows, VanishedRowsStopOrAreSkipped) {
  const FakeTable table{{{1, "one"}, {3, "three"}}};
  const std::vector<int> all = {1, 3};
  const std::vector<int> gap = {1, 2, 3};
  EXPECT_EQ(job_page_rows(std::span<const int>(all), table), (std::vector<std::string>{"one", "three"}));

  const auto job = error_of([&] { job_page_rows(std::span<const int>(gap), table); });
  EXPECT_EQ(job.code, "jobs/invalid-plan");
  EXPECT_EQ(job.message, "Job page lost its row");
  const auto update = error_of([&] { plugin_update_rows(std::span<const int>(gap), table); });
  EXPECT_EQ(update.code, "internal");
  EXPECT_EQ(update.message, "plugin update disappeared");
  const auto identity = error_of([&] { identity_source_rows(std::span<const int>(gap), table); });
  EXPECT_EQ(identity.code, "internal");
  EXPECT_EQ(identity.message, "Identity source disappeared inside its snapshot");

  // Maintenance works on the first and the third when the second was deleted in the meantime.
  EXPECT_EQ(memory_maintenance_rows(std::span<const int>(gap), table), (std::vector<std::string>{"one", "three"}));
  // A reader's own failure stops every list, the skipping one too.
  const auto failing = [](const int&) -> std::optional<std::string> { throw CommandError("db/error", "broken"); };
  EXPECT_EQ(error_of([&] { memory_maintenance_rows(std::span<const int>(gap), failing); }).message, "broken");
}

TEST(ListedRows, PluginAssetBlobKeys) {
  const std::vector<std::string> entries = {R"({"name":"icon.png"})", R"({"name":"a:b"})", "bad"};
  const auto parse_name = [](const std::string& entry) -> std::string {
    const auto v = nlohmann::json::parse(entry, nullptr, false);
    if (!v.is_object()) throw CommandError("plugin/invalid-argument", "Invalid asset metadata");
    return v["name"].get<std::string>();
  };
  EXPECT_EQ(plugin_asset_blob_keys("p1", std::span<const std::string>(entries.data(), 2), parse_name),
            (std::vector<std::string>{"pluginasset:p1:icon.png", "pluginasset:p1:a:b"}));
  EXPECT_EQ(error_of([&] { plugin_asset_blob_keys("p1", std::span<const std::string>(entries), parse_name); }).message,
            "Invalid asset metadata");
}

}  // namespace
}  // namespace qm::db