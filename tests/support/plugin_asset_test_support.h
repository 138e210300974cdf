// A real database and data folder for the plugin asset tests: content stored from real files through the
// store, metadata documents written directly (for states the store never makes), a plugin update journal
// row, and readers of the "blobs" folder and of the live asset registry rows.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blob_put_records.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "db/database.h"
#include "json/encode.h"
#include "plugin_data/plugin_documents.h"
#include "plugins/plugin_asset_queries.h"
#include "plugins/plugin_asset_records.h"
#include "plugins/plugin_asset_store.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::plugins::testing {

namespace fs = std::filesystem;

inline std::string sha256_of(std::string_view bytes) { return sha256_hex(bytes); }

class AssetDb : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path() / "data");
  sql::Connection& conn = opened.connection;
  fs::path data_dir = opened.data_dir.path();
  int inputs = 0;

  fs::path blobs() const { return data_dir / "blobs"; }

  // A file outside the data folder holding `bytes`, opened for reading.
  UniqueFd input_file(std::string_view bytes) {
    const fs::path path = dir.path() / ("input-" + std::to_string(++inputs));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  PluginAssetStored store(std::string_view owner, std::string_view key, std::string_view bytes,
                          std::optional<std::string_view> revision = std::nullopt, std::string_view name = "a.bin",
                          std::string_view mime = "application/octet-stream") {
    return store_plugin_asset(conn, data_dir, owner, key, revision, name, mime, input_file(bytes));
  }

  // A metadata document as the store would write it, without content.
  void put_metadata(std::string_view owner, std::string_view key, std::string_view json) {
    plugin_data::put_plugin_document(conn, owner, kAssetCollection, key, json, std::nullopt, std::nullopt);
  }
  void put_asset_data(std::string_view owner, std::string_view key, std::uint64_t size, std::string_view bytes = "x") {
    put_metadata(owner, key, json::encode_json_text(AssetData{"n", "a/b", size, sha256_of(bytes)}));
  }

  // A plugin update in progress for `owner`.
  void begin_update(std::string_view owner) {
    conn.exec("INSERT INTO plugin_update_journal (update_id, plugin_id, baseline_json, phase) VALUES ('u-" +
              std::string(owner) + "', '" + std::string(owner) + "', '{}', 'prepared')");
  }

  // The files once the commits made so far are on disk, when the files of deleted rows go.
  std::set<std::string> blob_files_on_disk() {
    EXPECT_TRUE(blobs::database_log_on_disk(conn));
    return blob_files();
  }
  // The names in "blobs", sorted.
  std::set<std::string> blob_files() const { return testing_support::names_in(blobs()); }
  // The live registry keys of the owner.
  std::set<std::string> live_keys(std::string_view owner) {
    std::set<std::string> out;
    for (const AssetBlobRow& row : query_asset_blob_rows(conn, plugin_asset_blob_prefix(owner))) out.insert(row.key);
    return out;
  }
  // The content file name of `bytes` for `owner`.
  static std::string content_file(std::string_view owner, std::string_view bytes) {
    return "pluginasset%3A" + std::string(owner) + "%3A" + sha256_of(bytes);
  }
  void write_blob_file(std::string_view name, std::string_view bytes) {
    fs::create_directories(blobs());
    std::ofstream(blobs() / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

}  // namespace qm::plugins::testing
