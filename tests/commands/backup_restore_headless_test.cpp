// A library exported and opened again through `quiremark --headless`, as the web application drives a
// restore: the archive is captured and written, opened (its counts read back against the manifest that
// GNU tar finds in it after `age` decrypts it), planned against the library it came from and against an
// empty one, its row decisions paged, its rows checked and its task cancelled. And the whole road as a
// new reader takes it: a library of imported books, notes, a plugin and a secret exported, checked with
// the tools, wiped, and restored into the empty data folder, where it is the library it was.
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
#include "support/restore_road_test_support.h"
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

// The lines sqlite3 prints for `sql` on `db` (waiting, as the program does, for a lock it holds a moment).
std::vector<std::string> sqlite3_lines(const fs::path& db, const std::string& sql) {
  const fs::path out = db.parent_path() / ".sqlite3-output";
  const auto run = run_program({"sqlite3", "-cmd", ".timeout 5000", db.string(), sql}, db.parent_path(), out);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(out);
  return lines;
}

// A virtual book made through the event log, so that the library holds domain events.
// The two events of the virtual book "v1" as `virtual_book_create` records them.
Json virtual_book_events() {
  const Json hlc0 = {{"wallMs", 1000}, {"counter", 0}, {"deviceId", "page"}};
  const Json hlc1 = {{"wallMs", 1000}, {"counter", 1}, {"deviceId", "page"}};
  return Json::array({{{"id", "v1:imported"},
                       {"type", "book.imported"},
                       {"hlc", hlc0},
                       {"aggregateType", "book"},
                       {"aggregateId", "v1"},
                       {"origin", "plugin:rss"},
                       {"payload",
                        {{"bookId", "v1"}, {"title", "A feed"}, {"format", "virtual"}, {"sourceBlobKey", ""},
                         {"fileName", ""}, {"fileSize", 0}}}},
                      {{"id", "v1:cover"},
                       {"type", "book.coverExtracted"},
                       {"hlc", hlc1},
                       {"aggregateType", "book"},
                       {"aggregateId", "v1"},
                       {"origin", "plugin:rss"},
                       {"payload", {{"bookId", "v1"}, {"status", "none"}}}}});
}

// The virtual book "v1" as another device made it: its two events arrive through sync, and its binding,
// a local entry, never does.
void put_synced_virtual_book(HeadlessPeer& host) {
  const Json applied = host.call("apply_remote_events", {{"events", virtual_book_events()}, {"seqs", {1, 2}}});
  ASSERT_EQ(applied.at("ok").at("appended"), 2) << applied;
  ASSERT_EQ(host.call("get_kv", {{"key", "quire-mark-virtual-books"}}), ok_reply(nullptr));
}

void put_virtual_book(HeadlessPeer& host) {
  const Json events = virtual_book_events();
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

// The whole restore road of `archive` onto the empty data folder of `fresh`, every source row, file and
// credential chosen; `applied` is the apply's answer.
void restore_onto_empty_folder(HeadlessPeer& fresh, const fs::path& archive, Json& applied) {
  shell::testing::RestoreRoad road{fresh};
  road.open(archive);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  road.plan_restore();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  road.choose_source_rows();
  road.check_rows();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  road.choose_files_programs_credentials();
  // This library's plugins are trees of files, not programs that could be staged: their data comes
  // back without a program.
  for (auto& [id, choice] : road.programs.items()) {
    if (choice["program"].is_null() || choice["program"]["side"] != "source") continue;
    choice = {{"program", nullptr}, {"data", "source"}};
    road.program_results.erase(id);
  }
  applied = fresh.call("backup_import_apply", road.apply_args());
}

struct BackupRestoreHeadless : shell::testing::HeadlessPeerTest {
  // The library exported to an archive outside the data folder; answers the archive's manifest as
  // `age` and GNU tar read it.
  fs::path export_library(void (*put_book)(HeadlessPeer&) = put_virtual_book) {
    host.wait_for_window_placement_save();
    shell::testing::put_backup_library(host, data_dir());
    put_book(host);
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

  // The whole restore road of `archive` onto an empty data folder of its own (the peer ended after it);
  // answers the restored database.
  fs::path restore_into_fresh_folder(const fs::path& archive) {
    {
      HeadlessPeer fresh(restored_root.path());
      Json applied;
      restore_onto_empty_folder(fresh, archive, applied);
      EXPECT_TRUE(applied.contains("ok")) << applied;
      if (applied.contains("ok")) {
        EXPECT_EQ(applied.at("ok").at("cleanupPending"), false) << applied;
      }
    }
    return shell::testing::peer_data_dir(restored_root.path()) / "quire-mark.db";
  }

  Json manifest;
  TempDir restored_root;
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

// A library holding a virtual book (its import registers no blob for its empty source key) restores onto
// an empty data folder: the book and its events come back as they were exported.
TEST_F(BackupRestoreHeadless, ALibraryWithAVirtualBookRestoresOntoAnEmptyDataFolder) {
  const fs::path archive = export_library();
  const std::string books = "SELECT id,format,title,file_name,file_size FROM books ORDER BY id";
  // The restore adds its own facts to the log ("backup.restoreChunk", "backup.restored").
  const std::string events = "SELECT id,type FROM domain_events WHERE type NOT LIKE 'backup.restore%' ORDER BY id";
  const std::vector<std::string> exported_books = sqlite3_lines(data_dir() / "quire-mark.db", books);
  ASSERT_NE(std::find(exported_books.begin(), exported_books.end(), "v1|virtual|A feed||0"), exported_books.end())
      << ::testing::PrintToString(exported_books);

  const fs::path restored = restore_into_fresh_folder(archive);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(sqlite3_lines(restored, books), exported_books);
  EXPECT_EQ(sqlite3_lines(restored, events), sqlite3_lines(data_dir() / "quire-mark.db", events));
  EXPECT_EQ(sqlite3_lines(restored, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// A virtual book synced from another device has no binding on this one: its library exports, opens and
// restores onto an empty data folder with the book as it was, still without a binding.
TEST_F(BackupRestoreHeadless, ALibraryWithAVirtualBookSyncedFromAnotherDeviceRestoresWithoutItsBinding) {
  const fs::path archive = export_library(put_synced_virtual_book);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string books = "SELECT id,format,title FROM books ORDER BY id";
  const std::vector<std::string> exported_books = sqlite3_lines(data_dir() / "quire-mark.db", books);
  ASSERT_NE(std::find(exported_books.begin(), exported_books.end(), "v1|virtual|A feed"), exported_books.end())
      << ::testing::PrintToString(exported_books);

  const fs::path restored = restore_into_fresh_folder(archive);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(sqlite3_lines(restored, books), exported_books);
  EXPECT_EQ(sqlite3_lines(restored, "SELECT count(*) FROM app_kv WHERE key = 'quire-mark-virtual-books'"),
            (std::vector<std::string>{"0"}));
}

// A library that an earlier build let take a peer's event stamped past what the log holds: its clock
// leaves that stamp out, so local writes at the next stamp, the closing of reading sessions and a backup
// go on, and the backup restores onto an empty data folder without that event.
TEST_F(BackupRestoreHeadless, ALibraryHoldingAnEventPastTheLogsLastTimeWritesBacksUpAndRestores) {
  const std::string device = host.call("local_device_get")["ok"]["deviceId"];
  exec("INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) "
       "VALUES ('far', 'test.unprojected', 9007199254740991, 0, 'peer', '{}', '2100-01-01T00:00:00.000Z')");
  // The web application's next stamp after the newest one the device reports.
  const auto next_stamp = [&] {
    const Json info = host.call("local_device_get")["ok"];
    if (info["lastHlcWallMs"].is_null()) return Json::array({500, 0, device});
    return Json::array({info["lastHlcWallMs"], info["lastHlcCounter"].get<std::int64_t>() + 1, device});
  };
  EXPECT_EQ(host.call("commit_events", {{"events", {{{"id", "mine"}, {"type", "collection.created"},
                                                     {"hlc", next_stamp()},
                                                     {"payload", {{"collectionId", "c1"}, {"name", "Mine"}}}}}}}),
            ok_reply({{"appended", 1}, {"applied", 1}}));
  ASSERT_TRUE(host.call("reading_session_accrue", {{"bookId", "b1"}, {"localDay", "2024-03-01"}, {"localHour", 9},
                                                   {"deltaMs", 500}, {"atEpochMs", 4000}})
                  .contains("ok"));
  const Json closed = host.call(
      "backup_close_reading_sessions",
      {{"events", Json::array({Json::array({"close-b1-9", "book.sessionRecorded", next_stamp(), nullptr, "book", "b1",
                                            nullptr, "system", nullptr,
                                            {{"bookId", "b1"}, {"localDay", "2024-03-01"}, {"localHour", 9}}})})}});
  ASSERT_TRUE(closed.contains("ok")) << closed;
  EXPECT_EQ(closed["ok"].size(), 1u);

  const fs::path archive = export_library();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string events = "SELECT id,type FROM domain_events WHERE type NOT LIKE 'backup.restore%' ORDER BY id";
  std::vector<std::string> kept = sqlite3_lines(data_dir() / "quire-mark.db", events);
  ASSERT_NE(std::find(kept.begin(), kept.end(), "far|test.unprojected"), kept.end());
  kept.erase(std::find(kept.begin(), kept.end(), "far|test.unprojected"));

  TempDir fresh_root;
  {
    HeadlessPeer fresh(fresh_root.path());
    Json applied;
    restore_onto_empty_folder(fresh, archive, applied);
    ASSERT_TRUE(applied.contains("ok")) << applied;
  }
  const fs::path restored = shell::testing::peer_data_dir(fresh_root.path()) / "quire-mark.db";
  EXPECT_EQ(sqlite3_lines(restored, events), kept);
}

// The phases and their send times are not visible over the wire; the apply's channel must carry
// "restoring" and nothing else.
std::vector<std::string> channel_messages(const HeadlessPeer& host, std::uint64_t id) {
  std::vector<std::string> out;
  for (const Json& line : host.callbacks()) {
    if (line.at("callback") != id || !line.at("argument").contains("message")) continue;
    out.push_back(line.at("argument").at("message").dump());
  }
  return out;
}

TEST(BackupRestoreRoad, ANewReadersLibraryIsExportedWipedAndRestoredWhole) {
  TempDir root;
  const fs::path data = shell::testing::peer_data_dir(root.path());
  const fs::path archive = root.path() / "out" / "library.qmbackup";
  const fs::path work = root.path() / "work";
  shell::testing::LibraryPicture before;
  {
    HeadlessPeer host(root.path());
    shell::testing::put_reader_library(host, root.path() / "books");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    before = shell::testing::library_picture(host, data);
    shell::testing::export_library(host, archive);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  ASSERT_EQ(before.tables.at("books").size(), 2u);
  ASSERT_EQ(before.tables.at("annotations").size(), 2u);
  ASSERT_EQ(before.tables.at("plugin_documents").size(), 2u);
  ASSERT_EQ(before.blobs.size(), 4u) << "two book files and two covers";
  ASSERT_EQ(before.plugin_files.size(), 3u);
  ASSERT_EQ(before.secret, ok_reply(shell::testing::kRoadSecret));

  // The archive as the tools see it: age decrypts it, tar lists its members, and its database passes
  // SQLite's own check.
  fs::create_directories(work);
  const auto aged = run_age({"-d", "-o", (work / "plain.tar").string(), archive.string()}, kPassword);
  ASSERT_EQ(aged.exit_code, 0) << aged.output;
  const auto listed = shell::testing::run_shell("tar -tf " + shell::testing::shell_quote((work / "plain.tar").string()));
  ASSERT_TRUE(listed.ok);
  for (const std::string member : {"manifest.json", "database.sqlite", "blobs/bookfile%3Ae1", "blobs/cover%3Ae2",
                                   "plugins/alpha/main.js", "plugins/alpha/lib/words.js", "secret.key"}) {
    EXPECT_NE(listed.out.find(member + "\n"), std::string::npos) << member << " in\n" << listed.out;
  }
  ASSERT_EQ(run_program({"tar", "-xf", (work / "plain.tar").string(), "database.sqlite"}, work).exit_code, 0);
  EXPECT_EQ(sqlite3_lines(work / "database.sqlite", "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));

  // Everything of the library is gone; the program starts on an empty data folder.
  fs::remove_all(data);
  {
    HeadlessPeer host(root.path());
    EXPECT_EQ(host.call("secret_get", {{"key", "token"}}), ok_reply(nullptr));
    shell::testing::RestoreRoad road{host};
    road.prepare(archive);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(road.plan.at("ok").at("newEvents"), road.opened.at("ok").at("events"));
    EXPECT_EQ(road.check.at("ok").at("issues"), 0) << road.check;
    EXPECT_EQ(road.check.at("ok").at("constraintsPassed"), true) << road.check;
    EXPECT_EQ(road.stages.size(), 1u) << "the plugin that came with the backup";
    EXPECT_EQ(road.files.size(), 4u) << road.files;
    EXPECT_EQ(road.credentials, (Json{{"token", "sourceLocal"}}));

    const Json applied = host.call("backup_import_apply", road.apply_args());
    ASSERT_TRUE(applied.contains("ok")) << applied;
    const Json& summary = applied.at("ok");
    std::vector<std::string> keys;
    for (const auto& [key, _] : summary.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"cleanupPending", "credentials", "domainRows", "files", "format",
                                              "plugins", "restoreId", "taskId"}));
    EXPECT_EQ(summary.at("taskId"), kImportTask);
    EXPECT_EQ(summary.at("format"), 2);
    EXPECT_TRUE(summary.at("restoreId").is_string() && !summary.at("restoreId").get<std::string>().empty()) << summary;
    EXPECT_EQ(summary.at("cleanupPending"), false);
    EXPECT_EQ(summary.at("credentials"), 1);
    EXPECT_EQ(summary.at("plugins"), road.programs.size());
    // The four blobs, the plugin's three files and the secret key.
    EXPECT_EQ(summary.at("files"), 8) << summary;
    EXPECT_GT(summary.at("domainRows").get<std::uint64_t>(), 0u) << summary;
    const auto messages = channel_messages(host, shell::testing::kRoadApplyChannel);
    EXPECT_FALSE(messages.empty());
    for (const std::string& m : messages) EXPECT_EQ(m, R"("restoring")");
    EXPECT_EQ(host.call("backup_import_apply", road.apply_args()),
              error_reply("backup/changed", "Backup task is no longer available"));

    shell::testing::expect_same_library(shell::testing::library_picture(host, data), before);
  }
  // The next start finds nothing of the restore left behind, and the library is its log's.
  HeadlessPeer host(root.path());
  shell::testing::expect_same_library(shell::testing::library_picture(host, data), before);
  EXPECT_TRUE(shell::testing::names_in_folder(data / "full-restore-v1").empty());
  // The staging root keeps only its control folder.
  EXPECT_EQ(shell::testing::names_in_folder(data / "backup-staging-v1"), (std::vector<std::string>{".control"}));
  EXPECT_TRUE(shell::testing::names_in_folder(data / "plugins" / ".candidates").empty()) << "a staged program is left";
  EXPECT_EQ(sqlite3_lines(data / "quire-mark.db",
                          "SELECT count(*) FROM app_kv WHERE key LIKE 'quire-mark-backup-restore-accepted:%'"),
            (std::vector<std::string>{"0"}));
  ASSERT_TRUE(host.call("rebuild_projections").contains("ok"));
  shell::testing::expect_same_library(shell::testing::library_picture(host, data), before);
  const Json verified = host.call("verify_projections");
  EXPECT_EQ(verified.at("ok").at("consistent"), true) << verified;
}

}  // namespace
}  // namespace qm::commands::restore_headless
