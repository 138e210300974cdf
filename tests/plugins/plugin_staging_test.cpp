// Staging candidates from zip archives (written with libzip, raw names included), file payloads and
// folders into a real data folder: what each candidate holds, the refusals with their texts, and that a
// refused staging leaves no staging directory behind.
#include "plugins/plugin_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/plugin_trees.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace qm::plugins {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::Tree;
using testing_support::tree_of;
using testing_support::write_text_file;
using testing_support::ZipMember;

constexpr const char* kManifest = R"({"id":"reader","name":"Reader"})";

// The entries of ".candidates": only finalized candidates, never a staging directory.
std::vector<std::string> candidate_names(const fs::path& data) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(data / "plugins" / ".candidates", ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

void expect_candidate(const fs::path& data, const std::expected<StagedPlugin, std::string>& staged, const Tree& files,
                      const std::string& manifest, const std::string& label) {
  ASSERT_TRUE(staged.has_value()) << label << ": " << staged.error();
  EXPECT_EQ(staged->id, "reader") << label;
  EXPECT_EQ(staged->manifest, manifest) << label;
  EXPECT_EQ(tree_of(data / "plugins" / ".candidates" / staged->token), files) << label;
  EXPECT_EQ(candidate_names(data), std::vector<std::string>{staged->token}) << label;
}

TEST(PluginStaging, ZipLayoutsAndEntryNames) {
  constexpr std::uint32_t kLink = S_IFLNK | 0777;
  const struct {
    const char* rule;
    std::vector<ZipMember> members;
    Tree files;
  } cases[] = {
      {"root layout drops __MACOSX",
       {{"manifest.json", kManifest}, {"main.js", "main"}, {"__MACOSX/._main.js", "fork"}},
       {{"manifest.json", kManifest}, {"main.js", "main"}}},
      {"a folder layout loses its level, hidden files and what lies outside it",
       {{"reader/manifest.json", kManifest}, {"reader/main.js", "main"}, {"reader/.DS_Store", "ds"}, {"readme.txt", "r"}},
       {{"manifest.json", kManifest}, {"main.js", "main"}}},
      {"a root manifest first makes folder manifests plain subfolders",
       {{"manifest.json", kManifest}, {"reader/manifest.json", "{}"}, {"writer/manifest.json", "[]"}},
       {{"manifest.json", kManifest}, {"reader/manifest.json", "{}"}, {"writer/manifest.json", "[]"}}},
      {"unsafe, empty-part, hidden and directory names are skipped",
       {{"manifest.json", kManifest}, {"../x", "up"}, {"C:x", "drive"}, {"reader//x.js", "empty part"},
        {"..\\x", "up"}, {"a\\.hidden", "hidden"}, {"/abs.js", "abs"}, {"sub/", ""}, {"sub\\", ""},
        {"a/../../x", "climbs"}, {"sub/ok.js", "ok"}},
       {{"manifest.json", kManifest}, {"sub/ok.js", "ok"}}},
      {"'\\' separates folders",
       {{"reader\\manifest.json", kManifest}, {"reader\\lib\\main.js", "main"}},
       {{"manifest.json", kManifest}, {"lib/main.js", "main"}}},
      {"a symbolic-link entry arrives as a plain file holding its bytes",
       {{"manifest.json", kManifest}, {"link.js", "/etc/passwd", false, kLink}},
       {{"manifest.json", kManifest}, {"link.js", "/etc/passwd"}}},
      {"stored and deflated entries alike",
       {{"manifest.json", kManifest, true}, {"big.js", std::string(300000, 'x')}},
       {{"manifest.json", kManifest}, {"big.js", std::string(300000, 'x')}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path zip = dir.path() / "plugin.zip";
    testing_support::write_zip(zip, c.members);
    expect_candidate(data, stage_plugin_zip(data, zip), c.files, kManifest, c.rule);
    EXPECT_FALSE(fs::is_symlink(data / "plugins" / ".candidates" / candidate_names(data).front() / "link.js")) << c.rule;
  }
}

TEST(PluginStaging, ZipRefusalsLeaveNothing) {
  const struct {
    const char* rule;
    std::vector<ZipMember> members;
    std::string error;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"two plugin folders", {{"reader/manifest.json", kManifest}, {"writer/manifest.json", kManifest}},
       "the zip contains more than one plugin folder"},
      {"two folders before a root manifest",
       {{"reader/manifest.json", kManifest}, {"writer/manifest.json", kManifest}, {"manifest.json", kManifest}},
       "the zip contains more than one plugin folder"},
      {"a manifest two folders deep", {{"a/b/manifest.json", kManifest}}, "manifest.json not found in the zip"},
      {"no manifest", {{"main.js", "main"}}, "manifest.json not found in the zip"},
      {"a manifest in a folder the extraction skips", {{"../manifest.json", kManifest}}, "manifest.json not found in the zip"},
      {"a manifest under a drive prefix", {{"C:\\manifest.json", kManifest}}, "manifest.json not found in the zip"},
      {"two entries on one path", {{"manifest.json", kManifest}, {"sub/x.js", "1"}, {"sub\\x.js", "2"}},
       "duplicate entry in zip: sub/x.js"},
      {"a second manifest", {{"reader/manifest.json", kManifest}, {"reader\\manifest.json", R"({"id":"other"})"}},
       "the zip contains more than one plugin folder"},
      {"a second manifest at the root", {{"manifest.json", kManifest}, {"x/../manifest.json", R"({"id":"other"})"}},
       ""},  // skipped by its ".." part: the first manifest is the only one written
      {"a manifest that is not JSON", {{"manifest.json", "{"}}, "manifest.json is not valid JSON: "},
      {"a manifest without id", {{"manifest.json", "[]"}}, "manifest.id is missing"},
      {"a manifest that is not UTF-8", {{"manifest.json", "{\"id\":\"\xff\"}"}}, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path zip = dir.path() / "plugin.zip";
    testing_support::write_zip(zip, c.members);
    const auto staged = stage_plugin_zip(data, zip);
    if (c.error.empty()) {
      expect_candidate(data, staged, {{"manifest.json", kManifest}}, kManifest, c.rule);
      continue;
    }
    ASSERT_FALSE(staged.has_value()) << c.rule;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(staged.error().starts_with(c.error)) << c.rule << ": " << staged.error();
    } else {
      EXPECT_EQ(staged.error(), c.error) << c.rule;
    }
    EXPECT_TRUE(candidate_names(data).empty()) << c.rule;
  }
}

TEST(PluginStaging, ZipFilesThatAreNoArchiveOrLieAboutTheirSizes) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  EXPECT_EQ(stage_plugin_zip(data, dir.path() / "missing.zip").error(), "cannot open zip: No such file or directory (os error 2)");
  write_text_file(dir.path() / "text.zip", "not an archive");
  EXPECT_TRUE(stage_plugin_zip(data, dir.path() / "text.zip").error().starts_with("not a valid zip archive: "));
  EXPECT_TRUE(stage_plugin_zip(data, dir.path()).error().starts_with("not a valid zip archive: "));
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.zip").c_str(), 0600), 0);
  EXPECT_TRUE(stage_plugin_zip(data, dir.path() / "pipe.zip").error().starts_with("not a valid zip archive: "));

  // An entry inflates at most to the size its directory declares: more data fails the staging instead of
  // filling the disk, and so does less.
  for (const std::uint32_t declared : {10u, 200000u}) {
    const fs::path zip = dir.path() / "lying.zip";
    testing_support::write_zip(zip, {{"manifest.json", kManifest}, {"bomb.js", std::string(100000, 'z')}});
    testing_support::set_declared_size(zip, "bomb.js", declared);
    const auto staged = stage_plugin_zip(data, zip);
    ASSERT_FALSE(staged.has_value()) << declared;
    EXPECT_TRUE(staged.error().starts_with("Zip entry bomb.js holds")) << staged.error();
    EXPECT_TRUE(candidate_names(data).empty());
  }
}

TEST(PluginStaging, FilePayloads) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const auto staged = stage_plugin_files(data, "reader",
                                         {{"manifest.json", kManifest, std::nullopt},
                                          {"lib/a.js", "aGk=", "base64"},
                                          {"lib/b.txt", "aGk=", "BASE64"},
                                          {"Read_Me-2.txt", "caf\xc3\xa9", "utf-8"}});
  expect_candidate(data, staged,
                   {{"manifest.json", kManifest}, {"lib/a.js", "hi"}, {"lib/b.txt", "aGk="}, {"Read_Me-2.txt", "caf\xc3\xa9"}},
                   kManifest, "payload");

  const auto refused = [&](std::vector<PluginFile> files, std::string id = "reader") {
    TempDir other;
    auto result = stage_plugin_files(other.path(), id, files);
    if (!result) {
      EXPECT_TRUE(candidate_names(other.path()).empty()) << result.error();
    }
    return result.has_value() ? std::string("<staged>") : result.error();
  };
  const PluginFile manifest{"manifest.json", kManifest, std::nullopt};
  for (const std::string& path : {std::string("a/../b.js"), std::string("sub/.x"), std::string("a\\b.js"), std::string(257, 'a'), std::string(""), std::string("/abs.js"),
                                 std::string("a//b.js"), std::string("dir/"), std::string("caf\xc3\xa9.js"), std::string("a b.js"),
                                 std::string("C:x")}) {
    EXPECT_EQ(refused({manifest, {path, "x", std::nullopt}}), "invalid file path in plugin payload: " + path) << path;
  }
  EXPECT_EQ(refused({manifest, {std::string(127, 'a') + "/" + std::string(128, 'b'), "x", std::nullopt}}), "<staged>");
  // A repeated path is refused before anything is written, the manifest's too.
  EXPECT_EQ(refused({manifest, {"x.js", "1", std::nullopt}, {"x.js", "2", std::nullopt}}),
            "invalid file path in plugin payload: x.js");
  EXPECT_EQ(refused({manifest, {"manifest.json", R"({"id":"other"})", std::nullopt}}),
            "invalid file path in plugin payload: manifest.json");

  EXPECT_TRUE(refused({manifest, {"lib/a.js", "aGk", "base64"}}).starts_with("invalid base64 payload for lib/a.js: "));
  EXPECT_TRUE(refused({manifest, {"lib/a.js", "aGl=", "base64"}}).starts_with("invalid base64 payload for lib/a.js: "));
  EXPECT_EQ(refused({manifest}, "Reader"), "invalid plugin id");
  EXPECT_EQ(refused({{"main.js", "x", std::nullopt}}), "manifest.json missing");
  EXPECT_EQ(refused({{"manifest.json", R"({"id":"writer"})", std::nullopt}}),
            "manifest.id does not match the requested plugin id");
  // The manifest is judged as sent: Base64 text is no JSON.
  EXPECT_TRUE(refused({{"manifest.json", "eyJpZCI6InJlYWRlciJ9", "base64"}}).starts_with("manifest.json is not valid JSON: "));
}

TEST(PluginStaging, Folders) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path src = dir.path() / "src";
  write_text_file(src / "manifest.json", kManifest);
  write_text_file(src / "main.js", "main");
  write_text_file(src / ".git" / "HEAD", "ref");
  fs::create_symlink(src / "main.js", src / "link.js");
  const auto first = stage_plugin_dir(data, src);
  expect_candidate(data, first, {{"manifest.json", kManifest}, {"main.js", "main"}}, kManifest, "folder");
  const auto second = stage_plugin_dir(data, src);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->token, first->token);

  TempDir other;
  EXPECT_EQ(stage_plugin_dir(other.path(), src / "main.js").error(), "the selected path is not a folder");
  EXPECT_EQ(stage_plugin_dir(other.path(), src / "missing").error(), "the selected path is not a folder");
  EXPECT_EQ(stage_plugin_dir(other.path(), src / ".git").error(), "manifest.json not found in the selected folder");
  // A manifest that is a link would not be copied: refused like a missing one.
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(src / "manifest.json", linked / "manifest.json");
  EXPECT_EQ(stage_plugin_dir(other.path(), linked).error(), "manifest.json not found in the selected folder");
  write_text_file(linked / "sub" / "x", "");
  fs::remove(linked / "manifest.json");
  write_text_file(linked / "manifest.json", "{\"id\":5}");
  EXPECT_EQ(stage_plugin_dir(other.path(), linked).error(), "manifest.id is missing");
  EXPECT_TRUE(candidate_names(other.path()).empty());
}

}  // namespace
}  // namespace qm::plugins
