// The plugin update journal against a real database and a real plugins folder: entries read and written
// in their reply form, the listing order, damaged stored snapshots, the update identity rule, and the
// finish of an update with and without its backup directory.
#include "plugins/plugin_update_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/database.h"
#include "db/query.h"
#include "json/encode.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using qm::testing_support::error_of;
using qm::testing_support::TempDir;

constexpr std::string_view kUpdate = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kToken = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kBaseline = R"({"pluginId":"rss","kv":{"settings":"{}"},"documents":[],"schema":"1"})";

struct JournalDb : ::testing::Test {
  TempDir dir;
  storage::OpenedDatabase opened = storage::open_database(dir.path() / "data");
  sql::Connection& conn = opened.connection;
  fs::path plugins = dir.path() / "plugins";

  void insert(std::string_view update_id, std::string_view plugin_id, std::optional<std::string> token,
              std::optional<bool> had_previous, std::string_view baseline, std::string_view phase,
              std::optional<std::string> accepted) {
    sql::Statement st = conn.prepare(
        "INSERT INTO plugin_update_journal (update_id,plugin_id,candidate_token,had_previous,baseline_json,phase,"
        "accepted_json) VALUES (?1,?2,?3,?4,?5,?6,?7)");
    storage::execute(st, {update_id, plugin_id, token, had_previous, baseline, phase, accepted});
  }
  std::int64_t rows() {
    sql::Statement st = conn.prepare("SELECT COUNT(*) FROM plugin_update_journal");
    return storage::query_row(st, {}, [](const storage::Row& r) { return r.integer(0); });
  }
};

TEST_F(JournalDb, ReadsEntriesInTheirReplyForm) {
  EXPECT_FALSE(read_plugin_update(conn, kUpdate).has_value());
  insert(kUpdate, "rss", std::string(kToken), true, kBaseline, "prepared", std::nullopt);
  const auto entry = read_plugin_update(conn, kUpdate);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(json::encode_json_text(*entry),
            std::string(R"({"updateId":")") + std::string(kUpdate) +
                R"(","pluginId":"rss","candidateToken":")" + std::string(kToken) + R"(","hadPrevious":true,"baseline":)" +
                std::string(kBaseline) + R"(,"phase":"prepared","accepted":null})");

  // A data-only update, accepted: no token, no flag, both snapshots.
  const std::string other = "1F8FAD5B-D9CB-469F-A165-70867728950E";
  insert(other, "dict", std::nullopt, std::nullopt, R"({"pluginId":"dict","kv":{},"documents":[]})", "accepted",
         R"(["dict",{"a":"1"},[],null])");
  const auto accepted = read_plugin_update(conn, other);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(json::encode_json_text(*accepted),
            R"({"updateId":"1F8FAD5B-D9CB-469F-A165-70867728950E","pluginId":"dict","candidateToken":null,)"
            R"("hadPrevious":null,"baseline":{"pluginId":"dict","kv":{},"documents":[],"schema":null},"phase":"accepted",)"
            R"("accepted":{"pluginId":"dict","kv":{"a":"1"},"documents":[],"schema":null}})");

  // Listed in byte order of the ids: upper-case digits of the second id sort before lower-case ones.
  const auto listed = list_plugin_update_ids(conn);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].update_id, kUpdate);
  EXPECT_EQ(listed[1], *accepted);
}

TEST_F(JournalDb, ADamagedStoredSnapshotIsInternal) {
  insert(kUpdate, "rss", std::nullopt, std::nullopt, R"({"pluginId":"rss","kv":{},"documents":[]} x)", "prepared",
         std::nullopt);
  const CommandError e = error_of([&] { read_plugin_update(conn, kUpdate); });
  EXPECT_EQ(e.code, "internal");
  EXPECT_TRUE(e.message.starts_with("trailing characters at line 1 column")) << e.message;
  EXPECT_EQ(error_of([&] { list_plugin_update_ids(conn); }), e);
}

TEST(PluginUpdateIdentity, TheFourUuidFormsKeptAsGiven) {
  const fs::path plugins = "/data/plugins";
  const char* accepted[] = {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                            "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"};
  for (const char* id : accepted) EXPECT_EQ(check_plugin_update_id(plugins, id), plugins / ".updates" / id) << id;
  const char* refused[] = {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                           "../0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b d9cb 469f a165 70867728950e",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e"};
  for (const char* id : refused) {
    EXPECT_EQ(error_of([&] { check_plugin_update_id(plugins, id); }),
              CommandError("plugin/invalid-argument", "invalid plugin update identity"))
        << id;
  }
}

TEST_F(JournalDb, FinishCases) {
  // Unknown: nothing to do.
  finish_plugin_update(conn, plugins, kUpdate);
  // Prepared: refused, the row stays.
  insert(kUpdate, "rss", std::nullopt, std::nullopt, kBaseline, "prepared", std::nullopt);
  EXPECT_EQ(error_of([&] { finish_plugin_update(conn, plugins, kUpdate); }),
            CommandError("plugin/recovery-required", "unaccepted plugin update cannot be finalized"));
  EXPECT_EQ(rows(), 1);
  conn.exec("DELETE FROM plugin_update_journal");

  // Accepted with its backup: both go.
  insert(kUpdate, "rss", std::string(kToken), true, kBaseline, "accepted", std::string(kBaseline));
  const fs::path backup = plugins / ".updates" / kUpdate;
  fs::create_directories(backup / "previous" / "assets");
  std::ofstream(backup / "previous" / "manifest.json") << R"({"id":"rss"})";
  finish_plugin_update(conn, plugins, kUpdate);
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::is_directory(plugins / ".updates"));
  EXPECT_EQ(rows(), 0);

  // Accepted, backup already gone (a crash between the removal and the delete): finished again.
  insert(kUpdate, "rss", std::string(kToken), true, kBaseline, "accepted", std::string(kBaseline));
  finish_plugin_update(conn, plugins, kUpdate);
  EXPECT_EQ(rows(), 0);
}

TEST_F(JournalDb, RemovingABackupChecksTheIdAndToleratesAbsence) {
  EXPECT_EQ(error_of([&] { remove_plugin_update_backup(plugins, "../x"); }).message, "invalid plugin update identity");
  remove_plugin_update_backup(plugins, kUpdate);
  fs::create_directories(plugins / ".updates" / kUpdate / "restoring");
  remove_plugin_update_backup(plugins, kUpdate);
  EXPECT_FALSE(fs::exists(plugins / ".updates" / kUpdate));
}

}  // namespace
}  // namespace qm::plugins
