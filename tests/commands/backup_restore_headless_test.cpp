// A library exported and opened again through `quiremark --headless`, as the web application drives a
// restore: the archive is captured and written, opened (its counts read back against the manifest that
// GNU tar finds in it after `age` decrypts it), planned against the library it came from and against an
// empty one, its row decisions paged, its rows checked and its task cancelled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup_test_support.h"
#include "support/backup_library_test_support.h"
#include "support/headless_peer.h"
#include "support/temp_dir.h"

namespace qm::commands::restore_headless {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using backup::testing::run_age;
using backup::testing::run_program;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::ok_reply;
using testing_support::TempDir;

constexpr std::string_view kExportTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kImportTask = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kPassword = "correct horse battery";
constexpr std::uint64_t kCaptureChannel = 7;
constexpr std::uint64_t kOpenChannel = 8;
constexpr std::uint64_t kPlanChannel = 9;

std::string channel(std::uint64_t id) { return "__CHANNEL__:" + std::to_string(id); }

// The lines sqlite3 prints for `sql` on `db`.
std::vector<std::string> sqlite3_lines(const fs::path& db, const std::string& sql) {
  const fs::path out = db.parent_path() / ".sqlite3-output";
  const auto run = run_program({"sqlite3", db.string(), sql}, db.parent_path(), out);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(out);
  return lines;
}

// A virtual book made through the event log, so that the library holds domain events.
void put_virtual_book(HeadlessPeer& host) {
  const Json hlc0 = {{"wallMs", 1000}, {"counter", 0}, {"deviceId", "page"}};
  const Json hlc1 = {{"wallMs", 1000}, {"counter", 1}, {"deviceId", "page"}};
  const Json events = Json::array(
      {{{"id", "v1:imported"},
        {"type", "book.imported"},
        {"hlc", hlc0},
        {"aggregateType", "book"},
        {"aggregateId", "v1"},
        {"origin", "plugin:rss"},
        {"payload",
         {{"bookId", "v1"}, {"title", "A feed"}, {"format", "virtual"}, {"sourceBlobKey", ""}, {"fileName", ""},
          {"fileSize", 0}}}},
       {{"id", "v1:cover"},
        {"type", "book.coverExtracted"},
        {"hlc", hlc1},
        {"aggregateType", "book"},
        {"aggregateId", "v1"},
        {"origin", "plugin:rss"},
        {"payload", {{"bookId", "v1"}, {"status", "none"}}}}});
  ASSERT_EQ(host.call("virtual_book_create",
                      {{"events", events},
                       {"bookId", "v1"},
                       {"binding", {{"pluginId", "rss"}, {"providerId", "feeds"}, {"key", "https://a"}}},
                       {"expectedRegistry", nullptr},
                       {"replacementRegistry", R"({"v1":{"pluginId":"rss","providerId":"feeds","key":"https://a"}})"}}),
            ok_reply({{"appended", 2}, {"applied", 2}}));
}

Json open_archive(HeadlessPeer& host, const fs::path& archive) {
  return host.call("backup_import_open", {{"taskId", kImportTask},
                                          {"source", archive.string()},
                                          {"password", kPassword},
                                          {"progress", channel(kOpenChannel)}});
}
Json plan(HeadlessPeer& host) {
  return host.call("backup_import_plan", {{"taskId", kImportTask}, {"progress", channel(kPlanChannel)}});
}
Json review(HeadlessPeer& host, const Json& query) {
  return host.call("backup_import_review", {{"taskId", kImportTask}, {"query", query}});
}

// The phases sent on `id`, each at its first appearance.
std::vector<std::string> first_phases(const HeadlessPeer& host, std::uint64_t id) {
  std::vector<std::string> phases;
  for (const Json& line : host.callbacks()) {
    if (line.at("callback") != id || !line.at("argument").contains("message")) continue;
    const Json& message = line.at("argument").at("message");
    if (!message.is_string()) continue;
    const std::string phase = message.get<std::string>();
    if (std::find(phases.begin(), phases.end(), phase) == phases.end()) phases.push_back(phase);
  }
  return phases;
}

// Every table compared row by row has only "same" rows, but for the settings the live library wrote
// after the capture (`later_kv`, target-only); the files are all the same.
void expect_only_same(const Json& summary, std::uint64_t later_kv) {
  std::size_t compared = 0;
  for (const auto& [name, table] : summary.at("tables").items()) {
    const Json& comparisons = table.at("comparisons");
    if (comparisons.is_null()) continue;
    ++compared;
    for (const auto& [kind, count] : comparisons.items()) {
      if (kind != "same") {
        EXPECT_EQ(count, name == "app_kv" && kind == "targetOnly" ? later_kv : 0) << name << ": " << comparisons;
      }
    }
  }
  EXPECT_GT(compared, 0u) << summary;
  const Json& files = summary.at("files");
  EXPECT_GT(files.at("same").get<std::uint64_t>(), 0u) << files;
  for (const auto& [kind, count] : files.items()) {
    if (kind != "same") {
      EXPECT_EQ(count, 0) << files;
    }
  }
}

struct BackupRestoreHeadless : shell::testing::HeadlessPeerTest {
  // The library exported to an archive outside the data folder; answers the archive's manifest as
  // `age` and GNU tar read it.
  fs::path export_library() {
    shell::testing::put_backup_library(host, data_dir());
    put_virtual_book(host);
    EXPECT_EQ(host.call("backup_export_capture", {{"taskId", kExportTask}, {"progress", channel(kCaptureChannel)}}),
              ok_reply({{"taskId", kExportTask}, {"format", 2}}));
    const fs::path archive = root.path() / "out" / "library.qmbackup";
    fs::create_directories(archive.parent_path());
    EXPECT_EQ(host.call("backup_export_write",
                        {{"taskId", kExportTask}, {"password", kPassword}, {"destination", archive.string()}}),
              ok_reply(nullptr));
    const fs::path work = root.path() / "work";
    fs::create_directories(work);
    const auto aged = run_age({"-d", "-o", (work / "plain.tar").string(), archive.string()}, kPassword);
    EXPECT_EQ(aged.exit_code, 0) << aged.output;
    const auto untarred =
        run_program({"tar", "-xf", (work / "plain.tar").string(), "manifest.json", "database.sqlite"}, work);
    EXPECT_EQ(untarred.exit_code, 0) << untarred.output;
    std::ifstream in(work / "manifest.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    manifest = Json::parse(text.str());
    return archive;
  }

  // The open's answer with the counts the manifest gives.
  void expect_open_answer(const Json& reply) const {
    ASSERT_TRUE(reply.contains("ok")) << reply;
    const Json& opened = reply.at("ok");
    EXPECT_EQ(opened.at("taskId"), kImportTask);
    EXPECT_EQ(opened.at("format"), 2);
    EXPECT_EQ(opened.at("schemaVersion"), 53);
    EXPECT_EQ(opened.at("tables"), manifest.at("tables"));
    EXPECT_EQ(opened.at("events"), manifest.at("tables").at("domain_events"));
    EXPECT_GT(opened.at("events").get<std::uint64_t>(), 0u);
    const auto blob_files = std::count_if(manifest.at("files").begin(), manifest.at("files").end(),
                                          [](const Json& f) { return f.at("path").get<std::string>().starts_with("blobs/"); });
    EXPECT_EQ(opened.at("blobs"), blob_files);
  }

  // The settings keys of the live library that the archive's database lacks.
  std::vector<std::string> kv_keys_after_capture() const {
    const std::string sql = "SELECT key FROM app_kv ORDER BY key";
    const std::vector<std::string> archived = sqlite3_lines(root.path() / "work" / "database.sqlite", sql);
    std::vector<std::string> later;
    for (const std::string& key : sqlite3_lines(data_dir() / "quire-mark.db", sql))
      if (std::find(archived.begin(), archived.end(), key) == archived.end()) later.push_back(key);
    return later;
  }

  Json manifest;
};

TEST_F(BackupRestoreHeadless, AnExportedLibraryOpensPlansReviewsAndChecksAgainstItself) {
  const fs::path archive = export_library();
  ASSERT_FALSE(manifest.is_null());

  const Json opened = open_archive(host, archive);
  expect_open_answer(opened);
  EXPECT_EQ(first_phases(host, kOpenChannel), (std::vector<std::string>{"decrypting", "checkingSource"}));

  const Json planned = plan(host);
  ASSERT_TRUE(planned.contains("ok")) << planned;
  const Json& summary = planned.at("ok");
  EXPECT_EQ(summary.at("taskId"), kImportTask);
  EXPECT_EQ(summary.at("newEvents"), 0);
  EXPECT_EQ(summary.at("conflictingEvents"), 0);
  EXPECT_EQ(summary.at("existingEvents"), opened.at("ok").at("events"));
  const std::vector<std::string> later_kv = kv_keys_after_capture();
  EXPECT_LE(later_kv.size(), 1u) << ::testing::PrintToString(later_kv);
  expect_only_same(summary, later_kv.size());
  EXPECT_EQ(first_phases(host, kPlanChannel),
            (std::vector<std::string>{"comparingEvents", "comparingRows", "comparingFiles", "preparingReview"}));

  const Json page = review(host, {{"kind", "rowDecisions"}});
  ASSERT_TRUE(page.contains("ok")) << page;
  ASSERT_TRUE(page.at("ok").at("revision").is_string()) << page;
  const std::string revision = page.at("ok").at("revision");
  EXPECT_FALSE(revision.empty());
  EXPECT_EQ(host.call("backup_import_check_rows", {{"taskId", kImportTask}, {"expectedRevision", revision}}),
            ok_reply({{"revision", revision}, {"selectedSourceRows", 0}, {"issues", 0}, {"constraintsPassed", true}}));

  EXPECT_EQ(host.call("backup_import_cancel", {{"taskId", kImportTask}}), ok_reply(nullptr));
  EXPECT_EQ(review(host, {{"kind", "rowDecisions"}}),
            error_reply("backup/changed", "Backup task is no longer available"));
}

TEST_F(BackupRestoreHeadless, AgainstAnEmptyDataFolderEveryEventIsNew) {
  const fs::path archive = export_library();
  ASSERT_FALSE(manifest.is_null());

  TempDir fresh_root;
  HeadlessPeer fresh(fresh_root.path());
  const Json opened = open_archive(fresh, archive);
  expect_open_answer(opened);
  const Json planned = plan(fresh);
  ASSERT_TRUE(planned.contains("ok")) << planned;
  const Json& summary = planned.at("ok");
  EXPECT_EQ(summary.at("newEvents"), opened.at("ok").at("events"));
  EXPECT_EQ(summary.at("existingEvents"), 0);
  EXPECT_EQ(summary.at("conflictingEvents"), 0);
  EXPECT_EQ(first_phases(fresh, kPlanChannel),
            (std::vector<std::string>{"comparingEvents", "comparingRows", "comparingFiles", "preparingReview"}));
  EXPECT_EQ(fresh.call("backup_import_cancel", {{"taskId", kImportTask}}), ok_reply(nullptr));
}

}  // namespace
}  // namespace qm::commands::restore_headless
