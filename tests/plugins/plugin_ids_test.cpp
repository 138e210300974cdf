/*
 * Checks how plugin ids are judged and read from a manifest, how staging and candidate directories
 * are laid out, and how a plugin folder is copied. The id tests work on plain strings, while the
 * others use a real temporary directory. Candidates are found by a token that names their
 * directory under ".candidates", and the id comes from the manifest inside it. Failures come back
 * as values holding a message, so the tests compare texts and need no exceptions.
 */
#include "plugins/plugin_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm::plugins {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

// Creates the parent folders first, so that tests can name nested paths directly. The stream is a
// temporary, closed at the end of the statement, so the text can be read back at once.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PluginIds, IdRule) {
  // Hyphens may end an id or stand in a row, but not begin it; 64 characters is the longest
  // accepted length.
  for (const std::string& id : std::vector<std::string>{"a", "a-", "a--b", "0", std::string(64, 'a')}) EXPECT_TRUE(is_valid_plugin_id(id)) << id;
  for (const std::string& id : std::vector<std::string>{"", "-a", "A", "a_b", "a.b", "\xc3\xa9", std::string(65, 'a')}) {
    EXPECT_FALSE(is_valid_plugin_id(id)) << id;
  }
}

TEST(PluginIds, ManifestIdErrors) {
  EXPECT_EQ(parse_plugin_manifest_id(R"({"id":"dictionary","name":"x"})").value(), "dictionary");
  // A value that is not a string counts as missing, and so does a manifest that is not an object.
  // An empty string is present, so it breaks the id rule instead.
  const struct {
    const char* manifest;
    const char* error;
  } cases[] = {
      {"[]", "manifest.id is missing"},
      {R"({"id":5})", "manifest.id is missing"},
      {R"({"name":"x"})", "manifest.id is missing"},
      {R"({"id":""})", "manifest.id must be lowercase letters, digits, and hyphens"},
      {R"({"id":"Reader"})", "manifest.id must be lowercase letters, digits, and hyphens"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plugin_manifest_id(c.manifest).error(), c.error) << c.manifest;
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(parse_plugin_manifest_id(R"({"id":"a")").error().starts_with("manifest.json is not valid JSON: "));
}

TEST(PluginIds, CandidatesOpenByAnyUuidFormAndNameTheDirectoryAsPresented) {
  TempDir data;
  const fs::path plugins = plugins_dir(data.path()).value();
  EXPECT_TRUE(fs::is_directory(data.path() / "plugins"));

  const auto first = create_plugin_staging_dir(plugins).value();
  const auto second = create_plugin_staging_dir(plugins).value();
  EXPECT_NE(first.token, second.token);
  EXPECT_EQ(first.staging.filename(), ".staging-" + first.token);
  // Staging directories sit beside ".candidates", not in it, so creating two leaves it empty.
  EXPECT_TRUE(fs::is_empty(plugins / ".candidates"));

  // A malformed token is refused as such; a well-formed one without a directory fails later, at
  // its manifest.
  EXPECT_EQ(open_plugin_candidate(plugins, "nope").error(), "invalid plugin candidate token");
  EXPECT_EQ(open_plugin_candidate(plugins, first.token).error(), "plugin candidate is missing manifest.json");

  // The token in capitals is still accepted, and the directory is looked up exactly as spelled,
  // not in lowercase.
  std::string upper = first.token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write(plugins / ".candidates" / upper / "manifest.json", R"({"id":"tts"})");
  const auto opened = open_plugin_candidate(plugins, upper).value();
  EXPECT_EQ(opened.id, "tts");
  EXPECT_EQ(opened.token, upper);
  EXPECT_EQ(opened.manifest, R"({"id":"tts"})");
  EXPECT_EQ(opened.dir, plugins / ".candidates" / upper);

  // The byte 0xff is never valid in UTF-8. The file exists, but text that cannot be read as UTF-8
  // gives the same error as no manifest.
  write(plugins / ".candidates" / first.token / "manifest.json", "{\"id\":\"\xff\"}");
  EXPECT_EQ(open_plugin_candidate(plugins, first.token).error(), "plugin candidate is missing manifest.json");
}

TEST(PluginIds, CopySkipsHiddenEntriesAndLinks) {
  TempDir dir;
  const fs::path from = dir.path() / "from";
  write(from / "main.js", "main");
  write(from / "sub" / "x.css", "css");
  write(from / ".git" / "HEAD", "ref");
  write(from / "sub" / ".hidden", "h");
  fs::create_symlink(from / "main.js", from / "link.js");
  fs::create_directory_symlink(from / "sub", from / "linked-dir");
  // An older file already at the target, which the copy must overwrite.
  write(dir.path() / "to" / "main.js", "old");

  ASSERT_TRUE(copy_dir_recursive(from, dir.path() / "to").has_value());
  std::vector<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "to")) {
    copied.push_back(fs::relative(e.path(), dir.path() / "to").string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"main.js", "sub", "sub/x.css"}));
  std::ifstream in(dir.path() / "to" / "main.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "main");

  EXPECT_FALSE(copy_dir_recursive(dir.path() / "missing", dir.path() / "to2").has_value());
}

}  // namespace
}  // namespace qm::plugins
