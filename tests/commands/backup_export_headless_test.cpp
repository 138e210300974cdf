// The full backup export through `quiremark --headless`, as the web application drives it: a library put
// in place with the program's own commands (books with their files and covers, an annotation, a stored
// secret) and two installed plugins, captured with its progress read off the channel callbacks, written
// to an archive, and the archive taken apart with the real peers: `age`, the npm age peer, GNU tar and
// the `sqlite3` shell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup_test_support.h"
#include "core/sha256.h"
#include "support/backup_library_test_support.h"
#include "support/child_process.h"
#include "support/headless_peer.h"
#include "support/test_support.h"

namespace qm::commands::export_headless {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using backup::testing::read_file;
using backup::testing::run_age;
using backup::testing::run_npm_peer;
using backup::testing::run_program;
using shell::testing::error_reply;
using shell::testing::error_text;
using shell::testing::ok_reply;
using shell::testing::write_library_text;

constexpr std::string_view kTaskId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kPassword = "correct horse battery";
constexpr std::uint64_t kProgressChannel = 7;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines a program printed on its standard output.
std::vector<std::string> output_lines(const std::vector<std::string>& args, const fs::path& cwd) {
  const fs::path out = cwd / ".program-output";
  const auto run = run_program(args, cwd, out);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<std::string> lines;
  std::istringstream in(text_of(out));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(out);
  return lines;
}

std::vector<std::string> sqlite3_lines(const fs::path& db, const std::string& sql) {
  // The lock the running program holds a moment is waited for, as the program waits for ours.
  return output_lines({"sqlite3", "-cmd", ".timeout 5000", db.string(), sql}, db.parent_path());
}

struct BackupExportHeadless : shell::testing::HeadlessPeerTest {
  fs::path out_dir() const {
    const fs::path dir = root.path() / "out";
    fs::create_directories(dir);
    return dir;
  }
  fs::path staging_root() const { return data_dir() / "backup-staging-v1"; }

  void put_library() { shell::testing::put_backup_library(host, data_dir()); }

  Json capture(std::string_view task_id = kTaskId) {
    return host.call("backup_export_capture",
                     {{"taskId", task_id}, {"progress", "__CHANNEL__:" + std::to_string(kProgressChannel)}});
  }
  Json write(const fs::path& destination, std::string_view password = kPassword, std::string_view task_id = kTaskId) {
    return host.call("backup_export_write",
                     {{"taskId", task_id}, {"password", password}, {"destination", destination.string()}});
  }
  // The capture's progress messages so far, in the order sent.
  std::vector<Json> progress() const {
    std::vector<Json> messages;
    for (const Json& line : host.callbacks()) {
      if (line.at("callback") != kProgressChannel) continue;
      const Json& argument = line.at("argument");
      if (argument.contains("message")) messages.push_back(argument.at("message"));
    }
    return messages;
  }
  std::vector<fs::path> stages() const {
    std::vector<fs::path> found;
    if (!fs::exists(staging_root())) return found;
    for (const auto& entry : fs::directory_iterator(staging_root()))
      if (entry.path().filename().string().starts_with("stage-")) found.push_back(entry.path());
    return found;
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The phases in order with repeats collapsed, and the checks on each run's numbers.
void expect_capture_progress(const std::vector<Json>& messages) {
  std::vector<std::string> phases;
  std::int64_t total_pages = -1;
  std::int64_t database_steps = 0;
  std::int64_t last_remaining = -1;
  std::uint64_t copied = 0;
  for (const Json& m : messages) {
    const std::string phase = m.at("phase");
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "database") {
      ASSERT_EQ(m.size(), 3u) << m;
      if (total_pages < 0) total_pages = m.at("totalPages");
      EXPECT_EQ(m.at("totalPages"), total_pages);
      last_remaining = m.at("remainingPages");
      ++database_steps;
    } else if (phase == "files") {
      ASSERT_EQ(m.size(), 2u) << m;
      EXPECT_GE(m.at("copiedBytes").get<std::uint64_t>(), copied);
      copied = m.at("copiedBytes");
    } else {
      EXPECT_EQ(m.size(), 1u) << m;
    }
  }
  EXPECT_EQ(phases,
            (std::vector<std::string>{"preparing", "database", "verifyingPrograms", "files", "verifyingPrograms"}));
  EXPECT_EQ(last_remaining, 0);
  ASSERT_GT(total_pages, 0);
  EXPECT_EQ(database_steps, (total_pages + 255) / 256);
  EXPECT_GT(copied, 0u);
}

TEST_F(BackupExportHeadless, ALibraryIsCapturedAndWrittenIntoAnArchiveThePeersRead) {
  put_library();
  // More than one page-copy step.
  exec(
      "CREATE TABLE IF NOT EXISTS bulk_probe (x); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 3000) "
      "INSERT INTO bulk_probe SELECT randomblob(400) FROM n;");

  EXPECT_EQ(capture(), ok_reply({{"taskId", kTaskId}, {"format", 2}}));
  expect_capture_progress(progress());
  ASSERT_EQ(stages().size(), 1u);

  const fs::path archive = out_dir() / "library.qmbackup";
  EXPECT_EQ(write(archive), ok_reply(nullptr));
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{"library.qmbackup"});

  // Both peers open it to the same tar stream.
  const fs::path work = root.path() / "work";
  fs::create_directories(work / "x");
  const auto aged = run_age({"-d", "-o", (work / "age.tar").string(), archive.string()}, kPassword);
  ASSERT_EQ(aged.exit_code, 0) << aged.output;
  const auto npm = run_npm_peer({"decrypt", archive.string(), (work / "npm.tar").string()}, kPassword);
  ASSERT_EQ(npm.exit_code, 0) << npm.output;
  EXPECT_EQ(read_file(work / "age.tar"), read_file(work / "npm.tar"));

  std::vector<std::string> listed;
  for (const std::string& line : output_lines({"tar", "-tf", (work / "age.tar").string()}, work))
    listed.push_back(line);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "manifest.json");
  const std::vector<std::string> verbose = output_lines({"tar", "-tvf", (work / "age.tar").string()}, work);
  EXPECT_EQ(verbose.size(), listed.size());
  ASSERT_EQ(run_program({"tar", "-xf", (work / "age.tar").string()}, work / "x").exit_code, 0);

  const Json manifest = Json::parse(text_of(work / "x" / "manifest.json"));
  EXPECT_EQ(manifest.at("format"), 2);
  EXPECT_EQ(manifest.at("schemaVersion"), 53);
  EXPECT_EQ(manifest.at("excluded"), (Json{"logs", "caches", "temporary-resources", "private-backup-staging",
                                           "staged-plugin-candidates", "plugin-update-backups"}));
  // Compact, keys in record order, files in byte order of path: the archive's members after the manifest.
  const std::string manifest_text = text_of(work / "x" / "manifest.json");
  EXPECT_TRUE(manifest_text.starts_with(R"({"format":2,"schemaVersion":53,"tables":{)")) << manifest_text.substr(0, 80);
  EXPECT_NE(manifest_text.find(R"(},"files":[{"path":)"), std::string::npos);
  EXPECT_TRUE(manifest_text.ends_with(R"(],"excluded":["logs","caches","temporary-resources","private-backup-staging",)"
                                      R"("staged-plugin-candidates","plugin-update-backups"]})"));
  EXPECT_EQ(manifest_text.find('\n'), std::string::npos);
  std::vector<std::string> member_paths;
  for (const Json& file : manifest.at("files")) member_paths.push_back(file.at("path"));
  EXPECT_TRUE(std::is_sorted(member_paths.begin(), member_paths.end()));
  EXPECT_EQ(std::vector<std::string>(listed.begin() + 1, listed.end()), member_paths);
  for (const std::string expected : {"blobs/bookfile%3Ab1", "blobs/cover%3Ab2", "database.sqlite",
                                     "plugins/alpha/lib/util.js", "plugins/beta/manifest.json", "secret.key"}) {
    EXPECT_NE(std::find(member_paths.begin(), member_paths.end(), expected), member_paths.end()) << expected;
  }
  EXPECT_TRUE(std::any_of(member_paths.begin(), member_paths.end(),
                          [](const std::string& p) { return p.starts_with("bundled-plugins/"); }));
  for (const Json& file : manifest.at("files")) {
    const fs::path extracted = work / "x" / file.at("path").get<std::string>();
    EXPECT_EQ(fs::file_size(extracted), file.at("byteSize").get<std::uint64_t>()) << file;
    EXPECT_EQ(sha256_hex(text_of(extracted)), file.at("sha256")) << file;
  }

  // The tables are the snapshot's, counted by sqlite3.
  const fs::path db = work / "x" / "database.sqlite";
  Json counted = Json::object();
  for (const std::string& name : sqlite3_lines(
           db, "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    counted[name] = std::stoull(sqlite3_lines(db, "SELECT count(*) FROM \"" + name + "\"").at(0));
  }
  EXPECT_EQ(manifest.at("tables"), counted);
  EXPECT_EQ(manifest.at("tables").at("schema_migrations"), 53);
  EXPECT_EQ(manifest.at("tables").at("bulk_probe"), 3000);
  EXPECT_EQ(manifest.at("tables").at("annotations"), 1);
  EXPECT_TRUE(std::any_of(manifest.at("tables").items().begin(), manifest.at("tables").items().end(),
                          [](const auto& item) { return item.key().ends_with("_data"); }))
      << "no full-text shadow table";
  EXPECT_TRUE(manifest.at("tables").contains("sqlite_stat1") == false);

  EXPECT_EQ(sqlite3_lines(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const std::vector<std::uint8_t> header = read_file(db);
  ASSERT_GT(header.size(), 20u);
  EXPECT_EQ(header[18], 1);
  EXPECT_EQ(header[19], 1);
  EXPECT_EQ(sqlite3_lines(db,
                          "SELECT name FROM sqlite_schema WHERE type='index' AND name IN "
                          "('ix_domain_events_aggregate_id_type','ix_plugin_documents_usage',"
                          "'ix_domain_events_book_lifecycle','ix_domain_events_aggregate_hlc') ORDER BY name"),
            (std::vector<std::string>{"ix_domain_events_aggregate_hlc", "ix_domain_events_aggregate_id_type",
                                      "ix_domain_events_book_lifecycle", "ix_plugin_documents_usage"}));
}

// A virtual book registers no blob for its empty source key, so its library exports like any other.
TEST_F(BackupExportHeadless, ALibraryWithAVirtualBookExports) {
  put_library();
  const std::string book_id = "v1";
  const Json events = Json::array({{{"id", "v1:imported"},
                                    {"type", "book.imported"},
                                    {"hlc", {{"wallMs", 1000}, {"counter", 0}, {"deviceId", "page"}}},
                                    {"aggregateType", "book"},
                                    {"aggregateId", book_id},
                                    {"origin", "plugin:rss"},
                                    {"payload",
                                     {{"bookId", book_id},
                                      {"title", "A feed"},
                                      {"format", "virtual"},
                                      {"sourceBlobKey", ""},
                                      {"fileName", ""},
                                      {"fileSize", 0}}}},
                                   {{"id", "v1:cover"},
                                    {"type", "book.coverExtracted"},
                                    {"hlc", {{"wallMs", 1000}, {"counter", 1}, {"deviceId", "page"}}},
                                    {"aggregateType", "book"},
                                    {"aggregateId", book_id},
                                    {"origin", "plugin:rss"},
                                    {"payload", {{"bookId", book_id}, {"status", "none"}}}}});
  ASSERT_EQ(host.call("virtual_book_create",
                      {{"events", events},
                       {"bookId", book_id},
                       {"binding", {{"pluginId", "rss"}, {"providerId", "feeds"}, {"key", "https://a"}}},
                       {"expectedRegistry", nullptr},
                       {"replacementRegistry", R"({"v1":{"pluginId":"rss","providerId":"feeds","key":"https://a"}})"}}),
            ok_reply({{"appended", 2}, {"applied", 2}}));
  EXPECT_EQ(host.call("library_get_book", {{"id", book_id}}).at("ok").at("format"), "virtual");
  EXPECT_EQ(host.call("backup_export_sources"), ok_reply(Json::array()));
  EXPECT_EQ(capture(), ok_reply({{"taskId", kTaskId}, {"format", 2}}));
  const fs::path archive = out_dir() / "library.qmbackup";
  EXPECT_EQ(write(archive), ok_reply(nullptr));
  const fs::path plain = root.path() / "plain.tar";
  ASSERT_EQ(run_age({"-d", "-o", plain.string(), archive.string()}, kPassword).exit_code, 0);
  EXPECT_GT(fs::file_size(plain), 0u);
}

TEST_F(BackupExportHeadless, WriteRefusalsOverTheWireEndTheTask) {
  put_library();
  ASSERT_EQ(capture(), ok_reply({{"taskId", kTaskId}, {"format", 2}}));
  // Another window finds no task, and the owner's stays.
  EXPECT_EQ(
      host.request(
          {{"cmd", "backup_export_write"},
           {"args", {{"taskId", kTaskId}, {"password", kPassword}, {"destination", (out_dir() / "x.qm").string()}}},
           {"window", "settings"}}),
      error_reply("backup/changed", "Backup task is no longer available"));
  EXPECT_EQ(stages().size(), 1u);
  EXPECT_EQ(write("relative.qm"), error_reply("backup/invalid-archive", "Backup destination must be absolute"));
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(write(out_dir() / "x.qm"), error_reply("backup/changed", "Backup task is no longer available"));
  EXPECT_TRUE(names_in(out_dir()).empty());

  // A new capture may register once the old task has ended; a cancel drops it with its stage.
  ASSERT_EQ(capture(), ok_reply({{"taskId", kTaskId}, {"format", 2}}));
  EXPECT_EQ(host.call("backup_export_cancel", {{"taskId", kTaskId}}), ok_reply(nullptr));
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(write(out_dir() / "x.qm"), error_reply("backup/changed", "Backup task is no longer available"));
}

// Names one letter case apart would stop every backup for good: each is refused where it arrives, with
// the first name's bytes and rows as they were, and the library still exports.
TEST_F(BackupExportHeadless, NamesOneLetterCaseApartAreRefusedWhereTheyArriveAndTheLibraryStillExports) {
  using testing_support::bytes_of;
  put_library();
  ASSERT_TRUE(host.call_raw("put_blob", {{"x-blob-key", "font:Serif"}}, bytes_of("first bytes")).contains("ok"));
  const Json refused = error_reply("internal", "Blob key font:serif differs only in letter case from stored blob key font:Serif");
  EXPECT_EQ(host.call_raw("put_blob", {{"x-blob-key", "font:serif"}}, bytes_of("second")), refused);
  ASSERT_EQ(host.call("blob_write_open", {{"key", "font:serif"}}), ok_reply(nullptr));
  ASSERT_EQ(host.call_raw("blob_write_chunk_raw", {{"x-blob-key", "font:serif"}}, bytes_of("sec")), ok_reply(nullptr));
  ASSERT_EQ(host.call_raw("blob_write_chunk_raw", {{"x-blob-key", "font:serif"}}, bytes_of("ond")), ok_reply(nullptr));
  EXPECT_EQ(host.call("blob_write_commit", {{"key", "font:serif"}}), refused);
  EXPECT_EQ(host.call("blob_write_commit", {{"key", "font:serif"}}),
            error_reply("internal", "blob_write_commit: no open session for font:serif"));

  EXPECT_EQ(host.call("get_blob_info", {{"key", "font:Serif"}}),
            ok_reply({{"byteSize", 11}, {"mimeType", nullptr}, {"sha256", sha256_hex("first bytes")}}));
  EXPECT_EQ(host.call("get_blob_info", {{"key", "font:serif"}}), ok_reply(nullptr));
  EXPECT_EQ(sqlite3_lines(data_dir() / "quire-mark.db", "SELECT key, sha256 FROM blob_objects WHERE key LIKE 'font:%'"),
            std::vector<std::string>{"font:Serif|" + sha256_hex("first bytes")});
  EXPECT_EQ(text_of(data_dir() / "blobs" / "font%3ASerif"), "first bytes");
  EXPECT_FALSE(fs::exists(data_dir() / "blobs" / "font%3Aserif"));
  EXPECT_FALSE(fs::exists(data_dir() / "blobs" / "font%3Aserif.tmp"));

  const Json manifest = {{"path", "manifest.json"},
                         {"content", R"({"id":"gamma","name":"gamma","version":"1.0.0","schemaVersion":1})"}};
  EXPECT_EQ(host.call("plugins_stage_files",
                      {{"id", "gamma"},
                       {"files", Json::array({manifest,
                                              {{"path", "Readme.txt"}, {"content", "upper"}},
                                              {{"path", "readme.txt"}, {"content", "lower"}}})}}),
            shell::testing::rejected_reply("plugin paths differ only in letter case: Readme.txt and readme.txt"));
  EXPECT_FALSE(fs::exists(data_dir() / "plugins" / ".candidates") &&
               !names_in(data_dir() / "plugins" / ".candidates").empty());
  EXPECT_FALSE(fs::exists(data_dir() / "plugins" / "gamma"));

  EXPECT_EQ(capture(), ok_reply({{"taskId", kTaskId}, {"format", 2}}));
  EXPECT_EQ(write(out_dir() / "library.qmbackup"), ok_reply(nullptr));
}

// Two imports of book ids one letter case apart, posted back to back so that their copies run at once:
// the name is claimed with its check, so one is refused and the other's file is whole, nothing of the
// refused one is left, and the library still exports. Each pair's files are of one size, so that both
// reach their check together.
TEST_F(BackupExportHeadless, TwoImportsAtOnceOfIdsOneLetterCaseApartEndWithOneRefusedAndTheOtherWhole) {
  put_library();
  const std::vector<std::pair<std::string, std::string>> pairs = {{"Twin", "twin"}, {"sECOND", "second"}, {"Third", "THIRD"}};
  for (const auto& [first, second] : pairs) {
    std::map<std::string, std::string> content;
    std::map<int, std::string> id_of_call;
    for (const std::string& id : {first, second}) {
      content[id] = std::string(std::size_t{48} << 20, id[0]) + id;
      write_library_text(root.path() / (id + ".txt"), content[id]);
    }
    for (const std::string& id : {first, second}) {
      const Json source = {{"kind", "path"}, {"path", (root.path() / (id + ".txt")).string()}};
      id_of_call[host.send_call("library_stage_import",
                                {{"request", {{"bookId", id}, {"format", "txt"}, {"source", source}}}})] = id;
    }
    std::vector<std::string> stored, refused;
    for (int i = 0; i < 2; ++i) {
      Json reply = host.next_reply();
      const std::string id = id_of_call.at(reply.at("id").get<int>());
      if (reply.contains("ok")) {
        stored.push_back(id);
      } else {
        refused.push_back(id);
        const std::string other = id == first ? second : first;
        EXPECT_EQ(reply.at("error").at("code"), "internal") << reply;
        EXPECT_TRUE(error_text(reply).starts_with("Blob key bookfile:" + id + " differs only in letter case from ") &&
                    error_text(reply).find("blob key bookfile:" + other) != std::string::npos)
            << reply;
      }
    }
    ASSERT_EQ(stored.size(), 1u) << first << " and " << second;
    ASSERT_EQ(refused.size(), 1u) << first << " and " << second;
    EXPECT_EQ(sha256_hex(text_of(data_dir() / "blobs" / ("bookfile%3A" + stored[0]))), sha256_hex(content[stored[0]]));
    EXPECT_FALSE(fs::exists(data_dir() / "blobs" / ("bookfile%3A" + refused[0])));
    EXPECT_FALSE(fs::exists(data_dir() / "blobs" / ("bookfile%3A" + refused[0] + ".tmp")));
    EXPECT_EQ(sqlite3_lines(data_dir() / "quire-mark.db",
                            "SELECT key, sha256 FROM blob_objects WHERE lower(key) = lower('bookfile:" + first + "')"),
              std::vector<std::string>{"bookfile:" + stored[0] + "|" + sha256_hex(content[stored[0]])});
  }
  EXPECT_EQ(capture(), ok_reply({{"taskId", kTaskId}, {"format", 2}}));
  EXPECT_EQ(write(out_dir() / "library.qmbackup"), ok_reply(nullptr));
}

// A library an earlier build let hold two blob keys one letter case apart cannot be backed up: the
// capture refuses it (the archive would), with the archive rule's text and the second member and its key,
// writes nothing, and the log names both members and both keys, for the user to remove one.
TEST_F(BackupExportHeadless, ALibraryAlreadyHoldingTwoKeysOneLetterCaseApartNamesThemAtTheRefusedExport) {
  put_library();
  ASSERT_TRUE(host.call_raw("put_blob", {{"x-blob-key", "font:Serif"}}, testing_support::bytes_of("first bytes"))
                  .contains("ok"));
  write_library_text(data_dir() / "blobs" / "font%3Aserif", "second");
  exec("INSERT INTO blob_objects (key, kind, byte_size, sha256, storage_uri, sync_required, created_at) VALUES "
       "('font:serif', 'font_face', 6, '" + sha256_hex("second") + "', 'blobs/font%3Aserif', 0, "
       "'2024-01-01T00:00:00.000Z')");
  EXPECT_EQ(capture(), error_reply("backup/invalid-archive", "duplicate member or invalid content digest: "
                                                             "blobs/font%3Aserif (blob key font:serif)"));
  EXPECT_TRUE(stages().empty());
  EXPECT_TRUE(names_in(out_dir()).empty());
  std::vector<std::string> warnings;
  std::istringstream log(text_of(shell::testing::program_log_file(root.path())));
  for (std::string line; std::getline(log, line);) {
    if (line.find("differ only in letter case") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with(
      "[WARN][quire_mark_desktop_lib::storage::backup_archive] backup refused: members blobs/font%3ASerif "
      "(blob key font:Serif) and blobs/font%3Aserif (blob key font:serif) differ only in letter case; remove one "
      "of them"))
      << warnings[0];
}

TEST_F(BackupExportHeadless, TheSourcesListTheBlobsACaptureWouldMiss) {
  put_library();
  EXPECT_EQ(host.call("backup_export_sources"), ok_reply(Json::array()));
  fs::remove(data_dir() / "blobs" / "cover%3Ab2");
  EXPECT_EQ(host.call("backup_export_sources"), ok_reply(Json::array({"cover:b2"})));
}

TEST_F(BackupExportHeadless, WriteExportFile) {
  const fs::path dir = out_dir();
  struct Row {
    std::string_view name;
    Json args;
    std::string expected_file;  // empty: no file written
  };
  const Row rows[] = {
      {"text", {{"path", (dir / "a.txt").string()}, {"content", "héllo"}}, "héllo"},
      {"base64 null", {{"path", (dir / "n.txt").string()}, {"content", "YWJj"}, {"base64", nullptr}}, "YWJj"},
      {"base64", {{"path", (dir / "b.bin").string()}, {"content", "YWJj"}, {"base64", true}}, "abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(host.call("write_export_file", row.args), ok_reply(nullptr));
    EXPECT_EQ(text_of(row.args.at("path").get<std::string>()), row.expected_file);
  }
  // An existing file is replaced whole.
  write_library_text(dir / "old.txt", "a much longer old content");
  EXPECT_EQ(host.call("write_export_file", {{"path", (dir / "old.txt").string()}, {"content", "new"}}),
            ok_reply(nullptr));
  EXPECT_EQ(text_of(dir / "old.txt"), "new");

  const Json bad =
      host.call("write_export_file", {{"path", (dir / "c.bin").string()}, {"content", "abc"}, {"base64", true}});
  EXPECT_TRUE(error_text(bad).starts_with("invalid base64 export payload: ")) << bad;
  const Json padded =
      host.call("write_export_file", {{"path", (dir / "c.bin").string()}, {"content", "YWJj===="}, {"base64", true}});
  EXPECT_TRUE(error_text(padded).starts_with("invalid base64 export payload: ")) << padded;
  EXPECT_FALSE(fs::exists(dir / "c.bin"));

  const std::string missing = (dir / "missing" / "x.txt").string();
  const Json absent = host.call("write_export_file", {{"path", missing}, {"content", "x"}});
  EXPECT_TRUE(error_text(absent).starts_with("Failed to write exported file " + missing + ": ")) << absent;

  const fs::path inside = data_dir() / "exported.txt";
  write_library_text(inside, "kept");
  EXPECT_EQ(host.call("write_export_file", {{"path", inside.string()}, {"content", "x"}}),
            shell::testing::rejected_reply("Failed to write exported file " + inside.string() +
                                           ": the destination lies inside the application data directory"));
  EXPECT_EQ(text_of(inside), "kept");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.txt", "b.bin", "n.txt", "old.txt"}));
}

TEST_F(BackupExportHeadless, AnExportPayloadAndABlobChunkNameOneBase64FaultAlike) {
  const std::string path = (out_dir() / "c.bin").string();
  // The decoder's description after each command's own prefix; the whole text when the prefix is missing.
  const auto fault = [](const Json& reply, std::string_view prefix) {
    const std::string text = error_text(reply);
    return text.starts_with(prefix) ? text.substr(prefix.size()) : "unprefixed: " + text;
  };
  for (const std::string_view text : {"abc", "aG k", "a=bc", "aGl=", "aB=="}) {
    EXPECT_EQ(fault(host.call("write_export_file", {{"path", path}, {"content", text}, {"base64", true}}),
                    "invalid base64 export payload: "),
              fault(host.call("blob_write_chunk", {{"key", "none"}, {"chunkBase64", text}}),
                    "blob_write_chunk: invalid base64: "))
        << text;
  }
  EXPECT_FALSE(fs::exists(path));
}
}  // namespace
}  // namespace qm::commands::export_headless
