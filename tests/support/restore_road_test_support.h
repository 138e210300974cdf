// The whole road of a restore as a reader takes it, through `quiremark --headless`: a library made the
// way a reader makes one (two EPUBs that pandoc wrote, imported from their paths with their covers, a
// note and a highlight, a plugin installed from its files with a setting and documents, a stored
// secret), its picture taken with sqlite3 and sha256sum, and a restore driven from the open to the
// request that "backup_import_apply" takes: every applicable row and every differing file chosen from
// the backup, every plugin's program and data chosen, the backup's programs staged with consent.
// For the end-to-end test and the fault tests, which kill or starve the host on the same road.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/sha256.h"
#include "restore/base/target_digest.h"
#include "restore/facts/fact_tables.h"
#include "support/backup_library_test_support.h"
#include "support/full_restore_driver.h"
#include "support/headless_peer.h"
#include "support/image_files.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qm::shell::testing {

inline constexpr std::string_view kRoadExportTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kRoadImportTask = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view kRoadPassword = "correct horse battery";
inline constexpr std::string_view kRoadSecret = "a reader's token";
inline constexpr std::uint64_t kRoadOpenChannel = 21;
inline constexpr std::uint64_t kRoadPlanChannel = 22;
inline constexpr std::uint64_t kRoadApplyChannel = 23;

inline std::string road_channel(std::uint64_t id) { return "__CHANNEL__:" + std::to_string(id); }

// The standard output of a shell command (run by /bin/sh), and whether it exited with 0.
struct ShellRun {
  bool ok = false;
  std::string out;
};
inline ShellRun run_shell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  run.ok = ::pclose(pipe) == 0;
  return run;
}
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The lines sqlite3 prints for `sql` on the database file `db`, sorted (a table's rows in no particular
// order), with NULL shown as "<null>". A lock the running program holds a moment is waited for.
inline std::vector<std::string> sqlite3_sorted_lines(const std::filesystem::path& db, const std::string& sql) {
  const ShellRun run = run_shell("sqlite3 -readonly -cmd '.timeout 5000' -nullvalue '<null>' " + shell_quote(db.string()) + " " +
                                 shell_quote(sql) + " 2>&1");
  EXPECT_TRUE(run.ok) << sql << ": " << run.out;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// sha256sum of every regular file below `dir` (relative path -> digest); none when `dir` is absent.
inline std::map<std::string, std::string> sha256sum_tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  const ShellRun run = run_shell("cd " + shell_quote(dir.string()) + " && find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
  EXPECT_TRUE(run.ok) << dir;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 67) continue;
    out[line.substr(68)] = line.substr(0, 64);  // "<digest>  ./<path>"
  }
  return out;
}

// What a reader would call their library: the nineteen fact tables, the plugin documents and settings,
// the books' files and covers and the plugin's files (by sha256sum), and the secret as read back.
struct LibraryPicture {
  std::map<std::string, std::vector<std::string>> tables;
  std::map<std::string, std::string> blobs;
  std::map<std::string, std::string> plugin_files;
  nlohmann::json secret;
  friend bool operator==(const LibraryPicture&, const LibraryPicture&) = default;
};

inline void PrintTo(const LibraryPicture& p, std::ostream* os) {
  for (const auto& [name, rows] : p.tables) *os << name << ": " << rows.size() << " rows; ";
  *os << p.blobs.size() << " blobs, " << p.plugin_files.size() << " plugin files, secret " << p.secret.dump();
}

// Each part of two pictures, compared on its own so that a difference shows where it is.
inline void expect_same_library(const LibraryPicture& actual, const LibraryPicture& expected) {
  EXPECT_EQ(actual.tables.size(), expected.tables.size());
  for (const auto& [name, rows] : expected.tables) {
    const auto it = actual.tables.find(name);
    if (it == actual.tables.end()) {
      ADD_FAILURE() << "no table " << name;
      continue;
    }
    EXPECT_EQ(it->second, rows) << name;
  }
  EXPECT_EQ(actual.blobs, expected.blobs);
  EXPECT_EQ(actual.plugin_files, expected.plugin_files);
  EXPECT_EQ(actual.secret, expected.secret);
}

inline std::vector<std::string> library_table_names() {
  std::vector<std::string> names;
  for (const auto& derived : restore::kDerivedTables) names.emplace_back(derived.table);
  return names;
}

inline LibraryPicture library_picture(HeadlessPeer& host, const std::filesystem::path& data_dir) {
  LibraryPicture picture;
  const auto db = data_dir / "quire-mark.db";
  for (const std::string& table : library_table_names())
    picture.tables[table] = sqlite3_sorted_lines(db, "SELECT * FROM \"" + table + "\"");
  // A document's revision is drawn anew by the table's insert trigger wherever the document is written,
  // so a restored document is the same document with a revision of this library's.
  picture.tables["plugin_documents"] = sqlite3_sorted_lines(
      db, "SELECT plugin_id, collection, id, json, book_id, anchor, updated_at FROM plugin_documents");
  // The plugin's own settings (not the host's bookkeeping of the run that wrote them).
  picture.tables["plugin settings"] =
      sqlite3_sorted_lines(db, "SELECT key, value_json FROM app_kv WHERE key LIKE 'quire-mark-plugin.alpha.%'");
  picture.blobs = sha256sum_tree(data_dir / "blobs");
  picture.plugin_files = sha256sum_tree(data_dir / "plugins" / "alpha");
  picture.secret = host.call("secret_get", {{"key", "token"}});
  return picture;
}

// The file names of `dir`, sorted; none when it is absent.
inline std::vector<std::string> names_in_folder(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline nlohmann::json road_event(std::string id, std::string type, std::string aggregate_type, std::string aggregate,
                                 std::int64_t wall_ms, nlohmann::json payload) {
  return {{"id", std::move(id)},
          {"type", std::move(type)},
          {"hlc", {{"wallMs", wall_ms}, {"counter", 0}, {"deviceId", "reader"}}},
          {"aggregateType", std::move(aggregate_type)},
          {"aggregateId", std::move(aggregate)},
          {"payload", std::move(payload)}};
}

// Two EPUBs (EPUB 2 and 3, from one text) made by pandoc in `work` with a JPEG cover; their paths.
inline std::vector<std::filesystem::path> make_reader_books(const std::filesystem::path& work) {
  std::filesystem::create_directories(work);
  write_library_text(work / "cover.jpg", testing_support::jpeg_file(300, 450));
  const std::string script = std::string(QM_TEST_SOURCE_DIR) + "/support/make_pandoc_books.sh";
  EXPECT_EQ(std::system((shell_quote(script) + " " + shell_quote(work.string()) + " " +
                         shell_quote((work / "cover.jpg").string()) + " >/dev/null")
                            .c_str()),
            0);
  return {work / "book-epub2.epub", work / "book-epub3.epub"};
}

// The library: "e1" and "e2" imported from the pandoc EPUBs (file and cover blobs staged by the import,
// then the import and cover events), a note and a highlight on "e1", the plugin "alpha" installed from
// its files with one setting and two documents, and the secret "token".
inline void put_reader_library(HeadlessPeer& host, const std::filesystem::path& work) {
  const auto books = make_reader_books(work);
  std::int64_t wall = 1'700'000'000'000;
  nlohmann::json events = nlohmann::json::array();
  for (std::size_t i = 0; i < books.size(); ++i) {
    const std::string id = "e" + std::to_string(i + 1);
    const nlohmann::json staged = host.call(
        "library_stage_import",
        {{"request", {{"bookId", id}, {"format", "epub"}, {"source", {{"kind", "path"}, {"path", books[i].string()}}}}}});
    ASSERT_TRUE(staged.contains("ok")) << staged;
    ASSERT_EQ(staged["ok"]["cover"], "ready") << staged;
    events.push_back(road_event(id + ":imported", "book.imported", "book", id, wall++,
                                {{"bookId", id},
                                 {"title", staged["ok"]["title"]},
                                 {"author", staged["ok"]["author"]},
                                 {"format", "epub"},
                                 {"fileName", books[i].filename().string()},
                                 {"fileSize", staged["ok"]["byteSize"]},
                                 {"mimeType", "application/epub+zip"},
                                 {"sourceBlobKey", "bookfile:" + id},
                                 {"sourceSha256", staged["ok"]["sha256"]}}));
    events.push_back(road_event(id + ":cover", "book.coverExtracted", "book", id, wall++,
                                {{"bookId", id}, {"status", "ready"}, {"coverBlobKey", "cover:" + id}}));
  }
  events.push_back(road_event("n1:created", "note.created", "note", "n1", wall++,
                              {{"noteId", "n1"}, {"bookId", "e1"}, {"body", "the boats lay still"}, {"quotedText", "calm"}}));
  events.push_back(road_event("h1:created", "highlight.created", "highlight", "h1", wall++,
                              {{"highlightId", "h1"}, {"bookId", "e1"}, {"text", "the wind had turned"}, {"color", "yellow"}}));
  const nlohmann::json committed = host.call("commit_events", {{"events", events}});
  ASSERT_EQ(committed, ok_reply({{"appended", events.size()}, {"applied", events.size()}}));

  const nlohmann::json staged_plugin = host.call(
      "plugins_stage_files",
      {{"id", "alpha"},
       {"files", nlohmann::json::array(
                     {{{"path", "manifest.json"},
                       {"content", R"({"id":"alpha","name":"Alpha","version":"1.0.0","schemaVersion":1,"main":"main.js"})"}},
                      {{"path", "main.js"}, {"content", "export default function alpha() { return 1; }"}},
                      {{"path", "lib/words.js"}, {"content", "export const words = ['harbour', 'wind'];"}}})}});
  ASSERT_TRUE(staged_plugin.contains("ok")) << staged_plugin;
  // The install as the plugin manager runs it: an update begun for the candidate, committed, accepted
  // with the plugin's (empty) data and finished.
  const std::string update = "0b8f1a52-6a34-4d7e-9c1b-2f3e4d5a6b71";
  const nlohmann::json begun = host.call(
      "plugins_update_begin", {{"pluginId", "alpha"}, {"updateId", update}, {"candidateToken", staged_plugin["ok"]["token"]}});
  ASSERT_TRUE(begun.contains("ok")) << begun;
  const nlohmann::json installed =
      host.call("plugins_commit_candidate", {{"token", staged_plugin["ok"]["token"]}, {"updateId", update}});
  ASSERT_TRUE(installed.contains("ok")) << installed;
  const nlohmann::json accepted = host.call(
      "plugins_update_accept", {{"updateId", update}, {"expectedKv", nlohmann::json::object()}, {"events", nlohmann::json::array()}});
  ASSERT_TRUE(accepted.contains("ok")) << accepted;
  ASSERT_EQ(host.call("plugins_update_finish", {{"updateId", update}}), ok_reply(nullptr));
  ASSERT_EQ(host.call("set_kv", {{"key", "quire-mark-plugin.alpha.theme"}, {"value", R"({"mode":"dark"})"}}), ok_reply(nullptr));
  for (const auto& [id, text] : {std::pair{"c1", R"({"word":"harbour"})"}, std::pair{"c2", R"({"word":"wind"})"}}) {
    ASSERT_EQ(host.call("plugin_docs_put",
                        {{"pluginId", "alpha"}, {"collection", "cards"}, {"id", id}, {"json", text}, {"bookId", "e1"}}),
              ok_reply(nullptr));
  }
  ASSERT_EQ(host.call("secret_set", {{"key", "token"}, {"value", kRoadSecret}}), ok_reply(nullptr));
}

// Captures and writes the library to `archive` (outside the data folder).
inline void export_library(HeadlessPeer& host, const std::filesystem::path& archive) {
  host.wait_for_window_placement_save();
  ASSERT_EQ(host.call("backup_export_capture", {{"taskId", kRoadExportTask}, {"progress", road_channel(20)}}),
            ok_reply({{"taskId", kRoadExportTask}, {"format", 2}}));
  std::filesystem::create_directories(archive.parent_path());
  ASSERT_EQ(host.call("backup_export_write",
                      {{"taskId", kRoadExportTask}, {"password", kRoadPassword}, {"destination", archive.string()}}),
            ok_reply(nullptr));
}

// `bytes` pseudo-random bytes, different for each seed.
inline std::vector<std::uint8_t> road_blob_bytes(std::size_t bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> out(bytes);
  std::uint32_t x = 2463534242u + seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// An archive of a reader's library, with `extra_blobs` blobs of `extra_bytes` each beside the books
// (so that an apply runs long enough to report its progress several times), and its picture as the
// library showed it before the export. Made once by a test binary's first user and kept.
struct ExportedReaderLibrary {
  testing_support::TempDir root;
  std::filesystem::path archive = root.path() / "out" / "library.qmbackup";
  LibraryPicture picture;

  ExportedReaderLibrary(int extra_blobs, std::size_t extra_bytes) {
    HeadlessPeer host(root.path());
    put_reader_library(host, root.path() / "books");
    for (int i = 0; i < extra_blobs; ++i) {
      const nlohmann::json put = host.call_raw("put_blob", {{"x-blob-key", "font:extra" + std::to_string(i)}},
                                               road_blob_bytes(extra_bytes, static_cast<std::uint32_t>(i)));
      EXPECT_TRUE(put.contains("ok")) << put;
    }
    picture = library_picture(host, peer_data_dir(root.path()));
    export_library(host, archive);
  }
};

// The database digest of a data folder, read on a connection of the test's own.
inline std::string road_database_digest(const std::filesystem::path& data) {
  auto conn = testing_support::open_restore_test_connection(data);
  conn.exec("PRAGMA busy_timeout = 5000");
  return restore::digest_target_database(conn, [] {});
}

// The one number sqlite3 prints for `sql` on the folder's database.
inline std::int64_t road_count(const std::filesystem::path& data, const std::string& sql) {
  const auto lines = sqlite3_sorted_lines(data / "quire-mark.db", sql);
  return lines.size() == 1 ? std::stoll(lines[0]) : -1;
}

// Whether a file name is one of the temporary names under which the restore writes a file before its
// rename (".tmp" and six letters or digits). A kill between the two leaves one, which no later run
// removes; it is no managed file, and the pictures leave it out.
inline bool restore_temporary_name(const std::string& path) {
  return is_temp_name(std::filesystem::path(path).filename().string());
}

// The managed files a restore of the library writes, by sha256sum: the blobs and the plugin's tree.
inline std::map<std::string, std::string> road_files(const std::filesystem::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& [path, digest] : sha256sum_tree(data / "blobs"))
    if (!restore_temporary_name(path)) out["blobs/" + path] = digest;
  for (const auto& [path, digest] : sha256sum_tree(data / "plugins" / "alpha"))
    if (!restore_temporary_name(path)) out["plugins/alpha/" + path] = digest;
  return out;
}
// The restore's temporary files left in the managed folders.
inline std::size_t restore_temporaries_left(const std::filesystem::path& data) {
  std::size_t n = 0;
  for (const auto& folder : {data / "blobs", data / "plugins"}) {
    for (const auto& [path, _] : sha256sum_tree(folder)) n += restore_temporary_name(path) ? 1 : 0;
  }
  return n;
}
inline std::map<std::string, std::string> road_files(const LibraryPicture& picture) {
  std::map<std::string, std::string> out;
  for (const auto& [path, digest] : picture.blobs) out["blobs/" + path] = digest;
  for (const auto& [path, digest] : picture.plugin_files) out["plugins/alpha/" + path] = digest;
  return out;
}

// While a restore is interrupted: every file is wholly its old content (`before`, absent when not
// there) or wholly the backup's.
inline void expect_whole_road_files(const std::filesystem::path& data, const std::map<std::string, std::string>& before,
                                    const LibraryPicture& backup) {
  const auto restored = road_files(backup);
  for (const auto& [path, digest] : road_files(data)) {
    const auto it = restored.find(path);
    const auto old = before.find(path);
    EXPECT_TRUE((it != restored.end() && it->second == digest) || (old != before.end() && old->second == digest)) << path;
  }
}

// After a start: no acceptance marker and no journal, and either nothing of the restore (the old files,
// the old database digest) or all of it (the backup's files). Answers whether the restore stands, which
// a target that held no events shows by holding the backup's.
inline bool expect_settled_road(const std::filesystem::path& data, const std::map<std::string, std::string>& files_before,
                                const std::string& digest_before, const LibraryPicture& backup) {
  EXPECT_EQ(road_count(data, "SELECT count(*) FROM app_kv WHERE key LIKE 'quire-mark-backup-restore-accepted:%'"), 0)
      << "a marker is left";
  EXPECT_TRUE(names_in_folder(data / "full-restore-v1").empty()) << "a journal is left";
  const bool committed = road_count(data, "SELECT count(*) FROM domain_events") > 0;
  if (committed) {
    EXPECT_EQ(road_files(data), road_files(backup));
  } else {
    EXPECT_EQ(road_files(data), files_before);
    EXPECT_EQ(road_database_digest(data), digest_before);
  }
  return committed;
}

// A restore of one archive driven through one host (or any caller of the commands that answers as the
// host does: {"ok": …} or {"error": …}) up to its request.
struct RestoreRoad {
  using Caller = std::function<nlohmann::json(std::string_view cmd, nlohmann::json args)>;
  Caller call;
  nlohmann::json opened;
  nlohmann::json plan;
  std::string revision;
  nlohmann::json check;
  nlohmann::json programs = nlohmann::json::object();
  nlohmann::json program_results = nlohmann::json::object();
  nlohmann::json files = nlohmann::json::object();
  nlohmann::json credentials = nlohmann::json::object();
  std::vector<nlohmann::json> stages;  // the answers of the program stages

  explicit RestoreRoad(Caller caller) : call(std::move(caller)) {}
  // Over a host, first waits for its window placement save, so that the library the plan sees holds the
  // placement already: the save that follows the end of the task (an apply, also a failed one) then
  // changes nothing, and a test can compare the library with its state at the plan.
  explicit RestoreRoad(HeadlessPeer& host)
      : call([&host](std::string_view cmd, nlohmann::json args) { return host.call(cmd, std::move(args)); }) {
    host.wait_for_window_placement_save();
  }

  nlohmann::json review(const nlohmann::json& query) {
    return call("backup_import_review", {{"taskId", kRoadImportTask}, {"query", query}});
  }
  // Every entry of a JSON page kind ("files", "programs", "credentials").
  std::vector<nlohmann::json> json_entries(std::string_view kind) {
    std::vector<nlohmann::json> out;
    nlohmann::json after = nullptr;
    for (;;) {
      const nlohmann::json page = review({{"kind", kind}, {"after", after}, {"limit", 100}});
      if (!page.contains("ok")) {
        ADD_FAILURE() << kind << ": " << page;
        return out;
      }
      for (const auto& e : page["ok"]["entries"]) out.push_back(e);
      after = page["ok"]["nextAfter"];
      if (after.is_null()) return out;
    }
  }

  void open(const std::filesystem::path& archive) {
    opened = call("backup_import_open", {{"taskId", kRoadImportTask},
                                              {"source", archive.string()},
                                              {"password", kRoadPassword},
                                              {"progress", road_channel(kRoadOpenChannel)}});
    ASSERT_TRUE(opened.contains("ok")) << opened;
  }
  void plan_restore() {
    plan = call("backup_import_plan", {{"taskId", kRoadImportTask}, {"progress", road_channel(kRoadPlanChannel)}});
    ASSERT_TRUE(plan.contains("ok")) << plan;
  }
  // "source" for every selectable row of every table; answers how many rows were chosen.
  std::size_t choose_source_rows() {
    const nlohmann::json state = review({{"kind", "rowDecisions"}});
    EXPECT_TRUE(state.contains("ok")) << state;
    revision = state["ok"]["revision"];
    nlohmann::json edits = nlohmann::json::array();
    for (const auto& [table, _] : plan["ok"]["tables"].items()) {
      nlohmann::json after = nullptr;
      for (;;) {
        const nlohmann::json page = review({{"kind", "rows"}, {"table", table}, {"after", after}, {"limit", 100}});
        if (!page.contains("ok")) {
          // Tables the plan did not compare row by row have no row page.
          break;
        }
        for (const auto& e : page["ok"]["entries"])
          if (e["selectable"] == true) edits.push_back({{"table", table}, {"entryId", e["entryId"]}, {"choice", "source"}});
        after = page["ok"]["nextAfter"];
        if (after.is_null()) break;
      }
    }
    if (!edits.empty()) {
      const nlohmann::json chosen = call(
          "backup_import_choose_rows", {{"taskId", kRoadImportTask}, {"request", {{"expectedRevision", revision}, {"edits", edits}}}});
      EXPECT_TRUE(chosen.contains("ok")) << chosen;
      revision = chosen["ok"]["revision"];
    }
    return edits.size();
  }
  void check_rows() {
    check = call("backup_import_check_rows", {{"taskId", kRoadImportTask}, {"expectedRevision", revision}});
    ASSERT_TRUE(check.contains("ok")) << check;
  }
  // Every differing blob from the backup; every plugin's program from the backup where it has one (else
  // the installed one) with its data from the same side; the backup's credentials.
  void choose_files_programs_credentials() {
    for (const auto& entry : json_entries("files")) {
      const std::string kind = entry["kind"];
      if (entry["policy"] == "blob" && (kind == "sourceOnly" || kind == "different")) files[entry["path"].get<std::string>()] = "source";
    }
    for (const auto& entry : json_entries("programs")) {
      const std::string id = entry["id"];
      const nlohmann::json* chosen = nullptr;
      for (const auto& candidate : entry["candidates"])
        if (candidate["side"] == (entry["builtin"] == true ? "target" : "source")) chosen = &candidate;
      if (chosen == nullptr && !entry["candidates"].empty()) chosen = &entry["candidates"][0];
      if (chosen == nullptr) {
        programs[id] = {{"program", nullptr}, {"data", "source"}};
        continue;
      }
      const nlohmann::json ref = {{"side", (*chosen)["side"]}, {"root", (*chosen)["root"]}, {"sha256", (*chosen)["sha256"]}};
      programs[id] = {{"program", ref}, {"data", (*chosen)["side"]}};
      program_results[id] = {{"program", ref},
                             {"consented", ref["side"] == "source"},
                             {"bookAccess", ref["side"] == "source" ? nlohmann::json{{"mode", "all"}} : nlohmann::json(nullptr)},
                             {"hasMigration", false},
                             {"migrated", nullptr}};
    }
    for (const auto& entry : json_entries("credentials"))
      credentials[entry["slot"].get<std::string>()] = entry["sourceLocal"] == true ? "sourceLocal" : "sourceRoaming";
  }
  // Stages every program chosen from the backup, with consent.
  void stage_backup_programs() {
    for (const auto& [id, choice] : programs.items()) {
      if (choice["program"].is_null() || choice["program"]["side"] != "source") continue;
      const nlohmann::json staged = call(
          "backup_import_stage_program",
          {{"taskId", kRoadImportTask}, {"request", {{"id", id}, {"choices", programs}, {"consented", true}}}});
      EXPECT_TRUE(staged.contains("ok")) << id << ": " << staged;
      stages.push_back(staged);
    }
  }
  nlohmann::json request() const {
    return {{"rowRevision", check.contains("ok") ? check["ok"]["revision"] : nlohmann::json(revision)},
            {"files", files},
            {"programs", programs},
            {"programResults", program_results},
            {"credentials", credentials}};
  }
  nlohmann::json apply_args() const {
    return {{"taskId", kRoadImportTask}, {"request", request()}, {"progress", road_channel(kRoadApplyChannel)}};
  }
  // Everything before the apply.
  void prepare(const std::filesystem::path& archive) {
    open(archive);
    if (::testing::Test::HasFatalFailure()) return;
    plan_restore();
    if (::testing::Test::HasFatalFailure()) return;
    choose_source_rows();
    check_rows();
    if (::testing::Test::HasFatalFailure()) return;
    choose_files_programs_credentials();
    stage_backup_programs();
  }
};

}  // namespace qm::shell::testing
