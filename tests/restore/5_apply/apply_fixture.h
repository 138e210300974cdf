// A library that is backed up, changed and then restored, for the tests of the apply: the storage test
// app's live library with three collections in its event log, a cover blob, an AI key secret and the
// installed plugin "reader" beside the shipped plugins; its backup staged and parked as an opened task;
// then the live library diverges (other cover bytes, another "reader" entry module, a file the backup's
// "reader" lacks) so that the restore has files to place and to remove; the plan is made through the
// dispatch table. The restore request is built from the review pages as the page would build it, and
// the state a rollback must leave (managed files by SHA-256, database digest, marker, journal) is taken
// and compared.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "backup/capture_fixtures.h"
#include "restore/base/target_digest.h"
#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "commands/plugin_protocol.h"
#include "core/sha256.h"
#include "events/event_log.h"
#include "json/decode.h"
#include "restore/5_apply/import_apply.h"
#include "restore/files/full_restore_journal.h"
#include "restore/1_plan/plan_fixture.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "secrets/secret_rows.h"
#include "support/event_test_support.h"
#include "support/full_restore_driver.h"
#include "support/opened_backup_fixture.h"
#include "support/plugin_trees.h"
#include "support/storage_test_app.h"

namespace qm::restore::testing {

inline constexpr std::string_view kApplyTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kApplyOwner = "main";
inline constexpr std::string_view kCoverKey = "cover:b1";

// What a rollback must leave as it found it.
struct LibraryState {
  std::map<std::string, std::string> files;  // managed path -> SHA-256
  std::string digest;                        // the live database's
  friend bool operator==(const LibraryState&, const LibraryState&) = default;
  friend void PrintTo(const LibraryState& state, std::ostream* out) {
    *out << "digest " << state.digest;
    for (const auto& [path, sha] : state.files) *out << "\n  " << path << " " << sha;
  }
};

struct RestoreApplyFixture : ::testing::Test, shell::testing::StorageTestApp {
  // The registry's clock is the steady clock until `every_checkpoint_reports` is set; from then on each
  // reading is a second further, so that no progress report of a step is throttled.
  bool every_checkpoint_reports = false;
  std::chrono::steady_clock::duration clock_offset{};
  backup::BackupTasks& tasks = app.manage<backup::BackupTasks>(backup::TaskClock([this] {
    if (every_checkpoint_reports) clock_offset += std::chrono::seconds(1);
    return std::chrono::steady_clock::now() + clock_offset;
  }));
  const backup::BackupStaging& staging = app.manage<backup::BackupStaging>(data_dir.path() / "backup-staging-v1");
  std::filesystem::path data = data_dir.path();
  std::filesystem::path shipped = commands::shipped_plugins_dir(app);

  static std::string cover_path() { return "blobs/" + blobs::percent_encode_blob_key(kCoverKey); }

  // The library before its backup. `before_backup` runs on the live connection just before the copy.
  void fill() {
    db.with([&](sql::Connection& conn) { fill_reader_library(conn, data, "image/png"); });
  }
  void put_blob(sql::Connection& conn, std::string_view bytes) {
    blobs::store_blob_bytes(conn, data, kCoverKey, "image/png", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  // The backup of the library as it is now, parked as the opened task.
  void back_up() {
    StagedBackup staged =
        db.with([&](sql::Connection& conn) { return stage_library_backup(conn, data, {shipped, true}, staging); });
    park_opened_backup(tasks, kApplyOwner, kApplyTask, std::move(staged));
  }
  // The live library moves away from its backup.
  void diverge() {
    db.with([&](sql::Connection& conn) { put_blob(conn, "newer cover bytes"); });
    testing_support::write_text_file(data / "plugins" / "reader" / "main.js", "export const v = 2;\n");
    testing_support::write_text_file(data / "plugins" / "reader" / "extra.js", "export {};\n");
  }
  // The whole road up to the apply: fill, back up, diverge, plan.
  void plan_restore() {
    fill();
    back_up();
    diverge();
    plan();
  }
  void plan() {
    const std::string reply = call("backup_import_plan", args(R"("progress":"__CHANNEL__:3")"));
    ASSERT_TRUE(reply.starts_with("ok ")) << reply;
  }

  // The arguments of a call on the task, with more members.
  static std::string args(std::string_view more) {
    std::string out = R"({"taskId":")" + std::string(kApplyTask) + "\"";
    if (!more.empty()) out += "," + std::string(more);
    return out + "}";
  }
  nlohmann::json review(std::string_view query) {
    return ok_value("backup_import_review", args(R"("query":)" + std::string(query)));
  }
  // Every entry of a JSON page kind, page after page.
  std::vector<nlohmann::json> entries(std::string_view kind) {
    std::vector<nlohmann::json> out;
    nlohmann::json after = nullptr;
    do {
      const nlohmann::json page =
          review(R"({"kind":")" + std::string(kind) + R"(","after":)" + after.dump() + R"(,"limit":100})");
      if (!page.is_object()) break;
      for (const nlohmann::json& e : page.at("entries")) out.push_back(e);
      after = page.at("nextAfter");
    } while (!after.is_null());
    return out;
  }

  // The request a reader makes: the backup's bytes for every differing blob, the backup's "reader" with
  // its data (consented, every book), the live shipped plugins with their data, the live credentials.
  nlohmann::json request() {
    nlohmann::json files = nlohmann::json::object();
    for (const nlohmann::json& e : entries("files"))
      if (e.at("policy") == "blob" && e.at("kind") != "same" && !e.at("source").is_null()) files[e.at("path")] = "source";
    nlohmann::json programs = nlohmann::json::object(), results = nlohmann::json::object();
    for (const nlohmann::json& e : entries("programs")) {
      const std::string id = e.at("id");
      const std::string side = id == "reader" ? "source" : "target";
      for (const nlohmann::json& c : e.at("candidates")) {
        if (c.at("side") != side) continue;
        const nlohmann::json ref = {{"side", side}, {"root", c.at("root")}, {"sha256", c.at("sha256")}};
        programs[id] = {{"program", ref}, {"data", side}};
        results[id] = {{"program", ref},
                       {"consented", side == "source"},
                       {"bookAccess", side == "source" ? nlohmann::json{{"mode", "all"}} : nlohmann::json()},
                       {"hasMigration", false},
                       {"migrated", nullptr}};
      }
    }
    nlohmann::json credentials = nlohmann::json::object();
    for (const nlohmann::json& e : entries("credentials"))
      credentials[e.at("slot")] = e.at("targetLocal").get<bool>() ? "targetLocal" : "sourceLocal";
    return {{"rowRevision", revision()},
            {"files", files},
            {"programs", programs},
            {"programResults", results},
            {"credentials", credentials}};
  }
  std::string revision() { return review(R"({"kind":"rowDecisions"})").at("revision"); }

  // The apply through the dispatch table, answered as the page sees it.
  std::string apply(const nlohmann::json& request_json) {
    return call("backup_import_apply", args(R"("progress":"__CHANNEL__:9","request":)" + request_json.dump()));
  }
  // The apply called directly on the live connection, with a file-system seam and a channel of our own.
  RestoreSummary apply_with(const nlohmann::json& request_json, FileSystem& fs,
                            const backup::ProgressSink& progress = [](const std::string&) { return true; }) {
    const auto request = json::decode_json<RestoreRequest>(request_json.dump());
    return db.with([&](sql::Connection& conn) {
      return apply_backup_restore({tasks, kApplyOwner, kApplyTask}, conn, data, request, progress, fs);
    });
  }

  // The "restoring" messages the page's channel received.
  std::size_t restoring_messages() {
    std::size_t n = 0;
    for (const auto& c : t->host.page_callbacks())
      if (c.callback_id == 9 && nlohmann::json::parse(c.argument)["message"] == "restoring") ++n;
    return n;
  }

  LibraryState state() {
    LibraryState out;
    for (const auto& [path, content] : testing_support::managed_test_files(data)) {
      if (path.starts_with("blobs/") || path.starts_with("plugins/") || path == "secret.key")
        out.files[path] = sha256_hex(content);
    }
    out.digest = db.with([](sql::Connection& conn) { return digest_target_database(conn, [] {}); });
    return out;
  }
  std::int64_t markers() {
    return db.with([](sql::Connection& conn) {
      sql::Statement st = conn.prepare("SELECT count(*) FROM app_kv WHERE key LIKE 'quire-mark-backup-restore-accepted:%'");
      st.step();
      return st.column_int64(0);
    });
  }
  std::string kv(std::string_view key) {
    return db.with([&](sql::Connection& conn) { return read_restore_kv_value(conn, key).value_or("(none)"); });
  }
};

}  // namespace qm::restore::testing
