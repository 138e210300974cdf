// A small library for the backup tests that drive `quiremark --headless`: books with their files and
// covers, an annotation, a stored secret and two installed plugins whose manifests an import accepts,
// put in place with the program's own commands (the plugin trees are written straight into the data
// folder, as an install leaves them).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/headless_peer.h"
#include "support/plugin_trees.h"
#include "support/test_support.h"

namespace qm::shell::testing {

inline void write_library_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline nlohmann::json library_book(std::string_view id) {
  return nlohmann::json{{"id", id},
                        {"title", "Title"},
                        {"author", "Author"},
                        {"format", "epub"},
                        {"fileName", "b.epub"},
                        {"fileSize", 5},
                        {"createdAt", "2024-01-01T00:00:00.000Z"},
                        {"updatedAt", "2024-01-01T00:00:00.000Z"},
                        {"progressPercent", 0},
                        {"readingStatus", "unread"}};
}

// An installed plugin tree: its manifest and `files` (relative path, text).
inline void put_library_plugin(const std::filesystem::path& data_dir, const std::string& id,
                               const std::vector<std::pair<std::string, std::string>>& files) {
  const std::filesystem::path dir = data_dir / "plugins" / id;
  write_library_text(dir / "manifest.json",
                     testing_support::installable_plugin_manifest(id, R"("name":")" + id + R"(","version":"1.0.0")"));
  for (const auto& [name, text] : files) write_library_text(dir / name, text);
}

// Books "b1" and "b2" with files and covers, the note "n1" on "b1", the secret "token" and the plugins
// "alpha" and "beta".
inline void put_backup_library(HeadlessPeer& host, const std::filesystem::path& data_dir) {
  for (const std::string id : {"b1", "b2"}) {
    ASSERT_EQ(host.call("library_put_book", {{"book", library_book(id)}}), ok_reply(nullptr));
    ASSERT_TRUE(host.call_raw("put_blob", {{"x-blob-key", "bookfile:" + id}}, testing_support::bytes_of("book " + id))
                    .contains("ok"));
    ASSERT_TRUE(host.call_raw("put_blob", {{"x-blob-key", "cover:" + id}}, testing_support::bytes_of("cover " + id))
                    .contains("ok"));
  }
  const nlohmann::json note = {{"id", "n1"},       {"bookId", "b1"},   {"type", "note"},
                               {"text", "a note"}, {"createdAt", "c"}, {"updatedAt", "c"}};
  ASSERT_EQ(host.call("annotation_put", {{"annotation", note}}), ok_reply(nullptr));
  ASSERT_EQ(host.call("secret_set", {{"key", "token"}, {"value", "hunter2"}}), ok_reply(nullptr));
  put_library_plugin(data_dir, "alpha", {{"main.js", "alpha()"}, {"lib/util.js", "util()"}});
  put_library_plugin(data_dir, "beta", {{"index.html", "<p>beta</p>"}});
}

}  // namespace qm::shell::testing
