// The shipped plugins: the embedded trees as the program carries them (ids, order, paths, manifests), and
// their extraction into a real data folder: the version marker's byte-exact comparison, the wholesale
// rewrite, the write order, a failed write that leaves no marker, and the once-only root.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/failing_file_system.h"
#include "plugins/bundled_plugins.h"
#include "plugins/plugin_ids.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An unknown id throws, so a misspelled name ends the test with a message.
const EmbeddedPlugin& plugin(std::string_view id) {
  for (const EmbeddedPlugin& p : embedded_bundled_plugins()) {
    if (p.id == id) return p;
  }
  throw std::runtime_error("no shipped plugin " + std::string(id));
}

// A directory is marked by a trailing slash. Paths are relative to the plugin's root and not to
// their own folder, so a font reads "assets/eb-garamond-latin-400.woff2".
std::vector<std::string> entry_paths(const EmbeddedDir& dir) {
  std::vector<std::string> out;
  for (const EmbeddedEntry& e : dir.entries) out.push_back(std::string(e.path) + (e.dir ? "/" : ""));
  return out;
}

TEST(BundledPlugins, TheSixTreesInTheirOrderWithTheirManifests) {
  std::vector<std::string> ids;
  for (const EmbeddedPlugin& p : embedded_bundled_plugins()) ids.emplace_back(p.id);
  // The order is part of the check: extraction follows it, and the numbered open calls further
  // down depend on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"dictionary", "editorial-themes", "rss-reader", "sentence-reader", "tts",
                                           "jumper"}));
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"dictionary", "1.4.0"}, {"editorial-themes", "1.0.0"}, {"rss-reader", "0.24.0"},
      {"sentence-reader", "1.1.0"}, {"tts", "0.6.0"}, {"jumper", "0.13.0"}};
  for (const auto& [id, version] : versions) {
    const EmbeddedDir& tree = *plugin(id).tree;
    EXPECT_EQ(tree.path, "");
    // This plugin also carries a folder of fonts, so its tree is checked on its own after the
    // loop.
    if (id != "editorial-themes") {
      EXPECT_EQ(entry_paths(tree), (std::vector<std::string>{"main.js", "manifest.json"}));
    }
    // The manifest is the last entry in each of the trees, including the one that has a folder.
    const EmbeddedEntry& manifest = tree.entries.back();
    const std::string text(manifest.contents.begin(), manifest.contents.end());
    EXPECT_EQ(parse_plugin_manifest_id(text), id);
    // Each keeps the rule every installed plugin is staged and backed up by.
    EXPECT_EQ(parse_staged_plugin_manifest(text), id);
    const auto m = nlohmann::json::parse(text);
    EXPECT_EQ(m["version"], version) << id;
    EXPECT_EQ(m["schemaVersion"], 1) << id;
    EXPECT_EQ(m["minAppVersion"], "0.3.0") << id;
    EXPECT_EQ(m["author"], "Quiremark") << id;
    EXPECT_EQ(m["main"], "main.js") << id;
    EXPECT_TRUE(is_shipped_plugin_id(id));
  }
  EXPECT_FALSE(is_shipped_plugin_id("notes"));

  const EmbeddedDir& themes = *plugin("editorial-themes").tree;
  EXPECT_EQ(entry_paths(themes), (std::vector<std::string>{"assets/", "main.js", "manifest.json"}));
  const EmbeddedDir& assets = *themes.entries.front().dir;
  EXPECT_EQ(assets.path, "assets");
  EXPECT_EQ(entry_paths(assets), (std::vector<std::string>{
                                     "assets/eb-garamond-latin-400-italic.woff2", "assets/eb-garamond-latin-400.woff2",
                                     "assets/eb-garamond-latin-700.woff2", "assets/eb-garamond-latin-ext-400.woff2",
                                     "assets/eb-garamond-latin-ext-700.woff2"}));
  for (const EmbeddedEntry& font : assets.entries) {
    // The size must hold before the next line reads four bytes, so this check ends the test
    // instead of carrying on.
    ASSERT_GE(font.contents.size(), 4u) << font.path;
    EXPECT_EQ(std::string(font.contents.begin(), font.contents.begin() + 4), "wOF2") << font.path;
  }
  // Every font file the manifest names is in the tree.
  const auto m = nlohmann::json::parse(std::string(themes.entries.back().contents.begin(), themes.entries.back().contents.end()));
  std::vector<std::string> named;
  for (const auto& f : m["fonts"][0]["files"]) named.push_back(f["file"]);
  // The manifest may name the fonts in any order, while the tree holds them sorted. Comparing the
  // whole lists also finds a font that is carried but not named.
  std::ranges::sort(named);
  std::vector<std::string> carried;
  for (const EmbeddedEntry& font : assets.entries) carried.emplace_back(font.path);
  EXPECT_EQ(named, carried);
}

// Extraction into a data folder of its own, with the real trees.
struct Extraction : ::testing::Test {
  // Members are initialized in the order they are declared, and root is built from dir, so dir has
  // to come first.
  TempDir dir;
  fs::path root = dir.path() / "bundled-plugins";
  // The file system can be replaced so that a test can make a chosen call fail. Without one the
  // real disk is used.
  std::optional<fs::path> extract(std::string_view version, FileSystem& file_system = posix_file_system()) {
    return extract_bundled_plugins(dir.path(), version, embedded_bundled_plugins(), file_system);
  }
};

TEST_F(Extraction, WritesEveryTreeThenTheMarker) {
  EXPECT_EQ(extract("0.6.1"), root);
  EXPECT_EQ(read(root / ".version"), "0.6.1");
  for (const EmbeddedPlugin& p : embedded_bundled_plugins()) {
    // The second entry from the end is main.js in both shapes of tree: index 0 of two entries, or
    // index 1 of three when "assets/" comes first.
    const EmbeddedEntry& main = p.tree->entries[p.tree->entries.size() - 2];
    EXPECT_EQ(read(root / p.id / "main.js"), std::string(main.contents.begin(), main.contents.end())) << p.id;
  }
  EXPECT_TRUE(fs::is_regular_file(root / "editorial-themes/assets/eb-garamond-latin-ext-700.woff2"));
}

TEST_F(Extraction, TheMarkerDecidesByteForByte) {
  struct Case {
    std::string marker;  // written before the extraction, after a first one
    bool rewritten;
    std::string rule;
  };
  const Case cases[] = {
      {"0.6.1", false, "the running version leaves the tree alone, even with a deleted file"},
      {"0.6.1\n", true, "a trailing line end is another version"},
      {"0.6.0", true, "an older version is rewritten"},
      {"0.6.1 ", true, "no trimming"},
      {"\xff\xfe", true, "a marker that is not UTF-8 is another version"},
  };
  for (const Case& c : cases) {
    // Starting from nothing gives each case a complete first extraction, whatever the case before
    // it left behind.
    fs::remove_all(root);
    ASSERT_EQ(extract("0.6.1"), root);
    // One file is taken away and a stray one added. A rewrite must bring back the first and drop
    // the second, which holds only if the old folder is replaced and not written over.
    fs::remove(root / "dictionary/main.js");
    std::ofstream(root / "dictionary/extra.txt") << "stray";
    // Binary mode keeps the marker's bytes exact. The unnamed stream is closed at the end of the
    // statement, so the marker is complete on disk before the extraction reads it.
    std::ofstream(root / ".version", std::ios::binary | std::ios::trunc) << c.marker;
    EXPECT_EQ(extract("0.6.1"), root) << c.rule;
    EXPECT_EQ(fs::exists(root / "dictionary/main.js"), c.rewritten) << c.rule;
    EXPECT_EQ(fs::exists(root / "dictionary/extra.txt"), !c.rewritten) << c.rule;
    // When the tree is left alone the marker keeps its bytes, and after a rewrite it holds the
    // running version again.
    EXPECT_EQ(read(root / ".version"), c.rewritten ? "0.6.1" : c.marker) << c.rule;
  }
  fs::remove(root / ".version");
  EXPECT_EQ(extract("0.6.1"), root);
  EXPECT_TRUE(fs::exists(root / "dictionary/main.js")) << "a missing marker rewrites";
}

TEST_F(Extraction, AFailedWriteLeavesNoMarkerAndIsLogged) {
  // Open calls, in order: dictionary's two files, then editorial-themes' main.js, manifest.json (its files
  // before its subdirectory), the five fonts, …
  struct Case {
    // Counted from 1 over the whole extraction. dictionary takes opens 1 and 2, editorial-themes 3
    // and 4 plus its fonts 5 to 9, rss-reader 10 and 11, sentence-reader 12 and 13, tts 14 and 15,
    // jumper 16 and 17, and the marker 18. A file added to any tree shifts the numbers after it.
    int failing_open;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {1, {}, {"dictionary/main.js"}},
      {4, {"dictionary/manifest.json", "editorial-themes/main.js"},
       {"editorial-themes/manifest.json", "editorial-themes/assets"}},
      {5, {"editorial-themes/manifest.json"}, {"editorial-themes/assets/eb-garamond-latin-400-italic.woff2"}},
      {16, {"tts/manifest.json"}, {"jumper/main.js"}},
      {17, {"jumper/main.js"}, {"jumper/manifest.json"}},
      {18, {"jumper/manifest.json"}, {}},  // the marker itself
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    testing_support::LogCapture log;
    FailingFileSystem failing;
    failing.fail(FileCall::Open, EACCES, c.failing_open);
    EXPECT_EQ(extract("0.6.1", failing), std::nullopt) << c.failing_open;
    // This must hold for every case, since a marker beside a partial tree would make the next run
    // skip the missing files.
    EXPECT_FALSE(fs::exists(root / ".version")) << c.failing_open;
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(root / p)) << c.failing_open << " " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(root / p)) << c.failing_open << " " << p;
    const auto messages = log.messages(kBundledPluginsTarget);
    // One failed extraction gives one line in the log, however many files were still to be
    // written.
    ASSERT_EQ(messages.size(), 1u) << c.failing_open;
    EXPECT_TRUE(messages[0].starts_with("[plugins] extracting bundled plugins failed: " + root.string()))
        << messages[0];
  }
  FailingFileSystem failing;
  // Here the open succeeds and the write fails, so a file may already exist when the extraction
  // gives up.
  failing.fail(FileCall::Write, ENOSPC, 1);
  EXPECT_EQ(extract("0.6.1", failing), std::nullopt);
  EXPECT_FALSE(fs::exists(root / ".version"));
  // The next run writes everything again.
  EXPECT_EQ(extract("0.6.1"), root);
  EXPECT_EQ(read(root / ".version"), "0.6.1");
}

TEST_F(Extraction, NoDataFolderIsUnavailableWithoutALogLine) {
  testing_support::LogCapture log;
  // Having no data folder is an expected state and not a failed write, so nothing is logged.
  EXPECT_EQ(extract_bundled_plugins(std::nullopt, "0.6.1", embedded_bundled_plugins()), std::nullopt);
  EXPECT_TRUE(log.messages(kBundledPluginsTarget).empty());
}

TEST(ShippedPluginsRoot, ConcurrentFirstUsersShareOneExtraction) {
  ShippedPluginsRoot root;
  std::atomic<int> runs = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> users;
  // The vector has its full size before any thread starts, so each thread writes its own slot and
  // no slot moves.
  std::vector<std::optional<fs::path>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    users.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = root.get([&] {
        ++runs;
        // The pause keeps the first extraction running while the other threads arrive. Without it
        // they might come after it had finished, and the overlap would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::optional<fs::path>("/data/bundled-plugins");
      });
    });
  }
  go = true;
  // All threads are joined before seen is read, so no slot is still being written.
  for (auto& t : users) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& s : seen) EXPECT_EQ(s, fs::path("/data/bundled-plugins"));
  EXPECT_TRUE(root.computed());
  // Unavailable stays unavailable: a later caller's extraction never runs.
  ShippedPluginsRoot failed;
  EXPECT_EQ(failed.get([] { return std::optional<fs::path>(); }), std::nullopt);
  EXPECT_EQ(failed.get([&] {
    ++runs;
    return std::optional<fs::path>("/x");
  }), std::nullopt);
  // The count is still the 1 from the first root, so the second callback was not called.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qm::plugins
