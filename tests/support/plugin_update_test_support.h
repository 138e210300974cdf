// Shared pieces of the plugin update tests: a real database in a temporary folder beside a real plugins
// folder with one installed plugin ("rss", version 1, with key-value rows, a schema row and a document)
// and one staged candidate of its next version, plus the file and row helpers those tests use. One test
// at a time.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/query.h"
#include "plugin_data/plugin_documents.h"
#include "support/test_support.h"

namespace qm::testing_support {

inline constexpr std::string_view kUpdate = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kSecondUpdate = "2f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kToken = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view kOtherToken = "8a1f2c3d-1111-4222-8333-944455556666";

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A candidate directory as staging leaves it: plugins/.candidates/<token> with a manifest and one file.
inline void stage_candidate(const std::filesystem::path& plugins, std::string_view token, std::string_view id,
                            std::string_view version) {
  const auto c = plugins / ".candidates" / token;
  write_file(c / "manifest.json", fmt::format(R"({{"id":"{}","version":"{}"}})", id, version));
  write_file(c / "lib" / "main.js", version);
}

// What a commit of the candidate leaves in the plugin's directory (the real commit belongs to the plugin
// host): the candidate's files in place of the installed ones.
inline void commit_candidate_files(const std::filesystem::path& plugins, std::string_view token, std::string_view id) {
  std::filesystem::remove_all(plugins / id);
  std::filesystem::copy(plugins / ".candidates" / token, plugins / id, std::filesystem::copy_options::recursive);
}

struct PluginUpdateDb : ::testing::Test {
  TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path() / "data");
  sql::Connection& conn = opened.connection;
  std::filesystem::path plugins = dir.path() / "plugins";

  PluginUpdateDb() {
    write_file(plugins / "rss" / "manifest.json", R"({"id":"rss","version":"1"})");
    write_file(plugins / "rss" / "lib" / "main.js", "v1");
    stage(kToken, "rss", "v2");
    put_kv("quire-mark-plugin.rss.settings", R"({"feeds":1})");
    put_kv("quire-mark-plugin-host.schema.rss", "1");
    plugin_data::put_plugin_document(conn, "rss", "feeds", "f1", "{}", std::nullopt, std::nullopt);
  }

  void stage(std::string_view token, std::string_view id, std::string_view version) {
    stage_candidate(plugins, token, id, version);
  }
  void commit_candidate(std::string_view token, std::string_view id) { commit_candidate_files(plugins, token, id); }
  void put_kv(std::string_view key, std::string_view value) {
    sql::Statement st = conn.prepare(
        "INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, 't') "
        "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
    db::execute(st, {key, value});
  }
  void drop_kv(std::string_view key) {
    sql::Statement st = conn.prepare("DELETE FROM app_kv WHERE key = ?1");
    db::execute(st, {key});
  }
  std::int64_t count(std::string_view sql) {
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM plugin_update_journal"); }
};

}  // namespace qm::testing_support
