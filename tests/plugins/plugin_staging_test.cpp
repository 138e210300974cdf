// Staging candidates from zip archives (written with libzip, raw names included), file payloads and
// folders into a real data folder: what each candidate holds, the refusals with their texts, and that a
// refused staging leaves no staging directory behind.
#include "plugins/plugin_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "plugins/plugin_tree_files.h"
#include "support/case_folding_folder.h"
#include "support/plugin_trees.h"
#include "support/temp_dir.h"
#include "support/zip_bomb_writer.h"
#include "support/zip_writer.h"

namespace qm::plugins {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::Tree;
using testing_support::tree_of;
using testing_support::write_text_file;
using testing_support::ZipMember;

// The id in this manifest must stay "reader": expect_candidate compares the staged id with it, and
// the payload tests request that same id. A different id would make those payloads fail as a
// mismatch.
const std::string kManifest = testing_support::installable_plugin_manifest("reader", R"("name":"Reader")");

// The entries of ".candidates": only finalized candidates, never a staging directory.
std::vector<std::string> candidate_names(const fs::path& data) {
  std::vector<std::string> names;
  std::error_code ec;
  // Every entry is listed without a filter, so a staging directory left behind would appear here
  // as an extra name. A folder that does not exist sets `ec` and gives an empty list, which is why
  // a staging refused before the folder was made also counts as having left nothing.
  for (fs::directory_iterator it(data / "plugins" / ".candidates", ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Checks one successful staging from its result down to the disk. The fatal assertion returns from
// this helper only, so a caller that goes on to use `staged` has to test it again.
void expect_candidate(const fs::path& data, const std::expected<StagedPlugin, std::string>& staged, const Tree& files,
                      const std::string& manifest, const std::string& label) {
  ASSERT_TRUE(staged.has_value()) << label << ": " << staged.error();
  EXPECT_EQ(staged->id, "reader") << label;
  EXPECT_EQ(staged->manifest, manifest) << label;
  EXPECT_EQ(tree_of(data / "plugins" / ".candidates" / staged->token), files) << label;
  // The candidate must be the only one in the data folder. Call this with a folder in which
  // nothing was staged before, or the older token makes the comparison fail.
  EXPECT_EQ(candidate_names(data), std::vector<std::string>{staged->token}) << label;
}

// Each row pairs an archive with the complete tree its candidate must hold. A skipped entry is
// checked by its absence: "../x" appears among the members and nowhere in the expected files, so
// extracting it under any name fails the row.
TEST(PluginStaging, ZipLayoutsAndEntryNames) {
  // File type and permission bits of a Unix symbolic link, given to the one member that has to
  // look like a link to the extraction.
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
    // This matters for the row with link.js: the text comparison alone could not tell a plain file
    // from a link that is followed. In the other rows the path does not exist, which is_symlink
    // answers with false.
    EXPECT_FALSE(fs::is_symlink(data / "plugins" / ".candidates" / candidate_names(data).front() / "link.js")) << c.rule;
  }
}

TEST(PluginStaging, ZipRefusalsLeaveNothing) {
  // Several rows depend on the order of the entries. Two folder manifests are refused even when a
  // root manifest follows them, while the layout test above accepts folder manifests that come
  // after the root one.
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
    // An empty error marks the row that is expected to stage. Its second manifest has a ".." part
    // and is skipped, so only the first one may be on disk.
    if (c.error.empty()) {
      expect_candidate(data, staged, {{"manifest.json", kManifest}}, kManifest, c.rule);
      continue;
    }
    ASSERT_FALSE(staged.has_value()) << c.rule;
    // The text after the prefix gives the detail of the parse error. It is left open, so a change
    // in the parser's wording does not break the row.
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
  // The message has to match in full, the system's text and error number included; the other
  // refusals here are only held to their prefix.
  EXPECT_EQ(stage_plugin_zip(data, dir.path() / "missing.zip").error(), "cannot open zip: No such file or directory (os error 2)");
  write_text_file(dir.path() / "text.zip", "not an archive");
  EXPECT_TRUE(stage_plugin_zip(data, dir.path() / "text.zip").error().starts_with("not a valid zip archive: "));
  // The path is a folder this time. It can exist and even be opened, so it must be refused as no
  // archive and not reported as missing.
  EXPECT_TRUE(stage_plugin_zip(data, dir.path()).error().starts_with("not a valid zip archive: "));
  // Opening a FIFO for reading normally waits until a writer appears, and there is none here. A
  // staging that simply opened the path would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.zip").c_str(), 0600), 0);
  EXPECT_TRUE(stage_plugin_zip(data, dir.path() / "pipe.zip").error().starts_with("not a valid zip archive: "));

  // An entry inflates at most to the size its directory declares: more data fails the staging instead of
  // filling the disk, and so does less.
  for (const std::uint32_t declared : {10u, 200000u}) {
    const fs::path zip = dir.path() / "lying.zip";
    // The archive is finished first and its declared size changed afterwards. The entry holds
    // 100,000 bytes, so 10 declares too little and 200,000 too much. The file is written again for
    // each round, so the second does not start from the altered archive.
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
  // The encoding name is matched by its exact letter case. "aGk=" marked "base64" is decoded to
  // the two bytes "hi", while the same text marked "BASE64" is stored as its four characters.
  const auto staged = stage_plugin_files(data, "reader",
                                         {{"manifest.json", kManifest, std::nullopt},
                                          {"lib/a.js", "aGk=", "base64"},
                                          {"lib/b.txt", "aGk=", "BASE64"},
                                          {"Read_Me-2.txt", "caf\xc3\xa9", "utf-8"}});
  expect_candidate(data, staged,
                   {{"manifest.json", kManifest}, {"lib/a.js", "hi"}, {"lib/b.txt", "aGk="}, {"Read_Me-2.txt", "caf\xc3\xa9"}},
                   kManifest, "payload");

  // Each call stages into a new folder, so a candidate from one call cannot hide what another
  // leaves behind. The outcome comes back as one string, either the error or "<staged>", so both
  // can be compared in the same way.
  const auto refused = [&](std::vector<PluginFile> files, std::string id = "reader") {
    TempDir other;
    auto result = stage_plugin_files(other.path(), id, files);
    if (!result) {
      EXPECT_TRUE(candidate_names(other.path()).empty()) << result.error();
    }
    return result.has_value() ? std::string("<staged>") : result.error();
  };
  const PluginFile manifest{"manifest.json", kManifest, std::nullopt};
  // The path of 257 letters is one over the longest accepted. The others break the rule by a part
  // that is empty, hidden or "..", or by a character that a payload path may not hold, such as a
  // space, a backslash, a colon or a letter beyond ASCII.
  for (const std::string& path : {std::string("a/../b.js"), std::string("sub/.x"), std::string("a\\b.js"), std::string(257, 'a'), std::string(""), std::string("/abs.js"),
                                 std::string("a//b.js"), std::string("dir/"), std::string("caf\xc3\xa9.js"), std::string("a b.js"),
                                 std::string("C:x")}) {
    EXPECT_EQ(refused({manifest, {path, "x", std::nullopt}}), "invalid file path in plugin payload: " + path) << path;
  }
  // 127 letters, the slash and 128 letters make exactly 256 characters, the longest path that is
  // still accepted.
  EXPECT_EQ(refused({manifest, {std::string(127, 'a') + "/" + std::string(128, 'b'), "x", std::nullopt}}), "<staged>");
  // A repeated path is refused before anything is written, the manifest's too.
  EXPECT_EQ(refused({manifest, {"x.js", "1", std::nullopt}, {"x.js", "2", std::nullopt}}),
            "invalid file path in plugin payload: x.js");
  // The second manifest names another plugin. If it were allowed to replace the first, the files
  // on disk would no longer match the manifest that was checked.
  EXPECT_EQ(refused({manifest, {"manifest.json", R"({"id":"other"})", std::nullopt}}),
            "invalid file path in plugin payload: manifest.json");

  // The padding is required: "aGk" is "aGk=" without its last character.
  EXPECT_TRUE(refused({manifest, {"lib/a.js", "aGk", "base64"}}).starts_with("invalid base64 payload for lib/a.js: "));
  // The padding is right here, but the bits that pad out the last character are not zero. Two
  // bytes need 16 of the 18 bits in three characters; "l" ends in 01 where "k" ends in 00. Such
  // text is refused and not rounded to "hi".
  EXPECT_TRUE(refused({manifest, {"lib/a.js", "aGl=", "base64"}}).starts_with("invalid base64 payload for lib/a.js: "));
  // The capital letter makes the id itself invalid, so the message is not the one for a mismatch
  // with the manifest.
  EXPECT_EQ(refused({manifest}, "Reader"), "invalid plugin id");
  EXPECT_EQ(refused({{"main.js", "x", std::nullopt}}), "manifest.json missing");
  EXPECT_EQ(refused({{"manifest.json", R"({"id":"writer"})", std::nullopt}}),
            "manifest.id does not match the requested plugin id");
  // The manifest is judged as sent: Base64 text is no JSON.
  EXPECT_TRUE(refused({{"manifest.json", "eyJpZCI6InJlYWRlciJ9", "base64"}}).starts_with("manifest.json is not valid JSON: "));
}

// The source holds a hidden folder and a link beside its two plain files. The expected tree lists
// only the plain files, so copying either of the others would fail the comparison.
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
  // Staging the same folder again makes a second candidate under a new token and does not reuse
  // the first. Two candidates now exist, so expect_candidate, which allows one, cannot be used for
  // this result.
  const auto second = stage_plugin_dir(data, src);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->token, first->token);

  // The refusals below share this data folder, and one check at the end covers them all: a
  // candidate left by any of them would still be there.
  TempDir other;
  EXPECT_EQ(stage_plugin_dir(other.path(), src / "main.js").error(), "the selected path is not a folder");
  EXPECT_EQ(stage_plugin_dir(other.path(), src / "missing").error(), "the selected path is not a folder");
  // The .git folder is a real folder that holds only HEAD, so the path passes the folder test and
  // the missing manifest is what gets reported.
  EXPECT_EQ(stage_plugin_dir(other.path(), src / ".git").error(), "manifest.json not found in the selected folder");
  // A manifest that is a link would not be copied: refused like a missing one.
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(src / "manifest.json", linked / "manifest.json");
  EXPECT_EQ(stage_plugin_dir(other.path(), linked).error(), "manifest.json not found in the selected folder");
  write_text_file(linked / "sub" / "x", "");
  // The link has to go before the manifest is written. Writing through it would change the
  // manifest in `src` and leave a link here.
  fs::remove(linked / "manifest.json");
  // An id that is a number is reported in the same way as one that is absent.
  write_text_file(linked / "manifest.json", "{\"id\":5}");
  EXPECT_EQ(stage_plugin_dir(other.path(), linked).error(), "manifest.id is missing");
  EXPECT_TRUE(candidate_names(other.path()).empty());
}

// A manifest whose "schemaVersion" the open of a backup refuses ("plugin manifest identity or schema
// version is invalid") is refused by every source with that text before anything is staged: an installed
// plugin without one would make every backup of the library unopenable. The largest version stages.
TEST(PluginStaging, AManifestWithoutASoundSchemaVersionIsRefusedFromEverySource) {
  using Stage = std::function<std::expected<StagedPlugin, std::string>(const fs::path& data, const fs::path& work,
                                                                        const std::string& manifest)>;
  // Each function builds its source in `work` from the given manifest, adds the same main.js and
  // stages it into `data`. One expected tree therefore fits all three, and a new source only needs
  // a row here.
  const std::pair<std::string_view, Stage> sources[] = {
      {"a zip",
       [](const fs::path& data, const fs::path& work, const std::string& manifest) {
         testing_support::write_zip(work / "plugin.zip", {{"manifest.json", manifest}, {"main.js", "main"}});
         return stage_plugin_zip(data, work / "plugin.zip");
       }},
      {"a folder",
       [](const fs::path& data, const fs::path& work, const std::string& manifest) {
         write_text_file(work / "src" / "manifest.json", manifest);
         write_text_file(work / "src" / "main.js", "main");
         return stage_plugin_dir(data, work / "src");
       }},
      {"a payload",
       [](const fs::path& data, const fs::path&, const std::string& manifest) {
         return stage_plugin_files(data, "reader", {{"manifest.json", manifest, std::nullopt}, {"main.js", "main", std::nullopt}});
       }},
  };
  // The version must be written as a whole number from 1 to 2^53 - 1. 1.0 is refused although it
  // equals 1, and so is the string "1". The last two rows differ by one and lie on either side of
  // the upper bound.
  const struct {
    const char* rule;
    std::string manifest;
    bool staged;
  } cases[] = {
      {"no schemaVersion", R"({"id":"reader"})", false},
      {"schemaVersion 0", R"({"id":"reader","schemaVersion":0})", false},
      {"schemaVersion 1.0", R"({"id":"reader","schemaVersion":1.0})", false},
      {"schemaVersion \"1\"", R"({"id":"reader","schemaVersion":"1"})", false},
      {"schemaVersion 2^53", R"({"id":"reader","schemaVersion":9007199254740992})", false},
      {"schemaVersion 2^53 - 1", R"({"id":"reader","schemaVersion":9007199254740991})", true},
  };
  for (const auto& [source, stage] : sources) {
    for (const auto& c : cases) {
      // The trace adds the source and the rule to each failure in this round, including those
      // reported from inside expect_candidate.
      SCOPED_TRACE(std::string(source) + ", " + c.rule);
      TempDir dir;
      const fs::path data = dir.path() / "data";
      const auto staged = stage(data, dir.path(), c.manifest);
      if (c.staged) {
        expect_candidate(data, staged, {{"manifest.json", c.manifest}, {"main.js", "main"}}, c.manifest, c.rule);
        continue;
      }
      ASSERT_FALSE(staged.has_value());
      EXPECT_EQ(staged.error(), "plugin manifest identity or schema version is invalid");
      EXPECT_TRUE(candidate_names(data).empty());
    }
  }
}

// Trees whose names one letter case apart would be one file on a disk that folds case (and two members
// the backup refuses), staged from each source: refused before anything is committed, naming both paths
// in the order they came (a folder lists its names in no order of ours). Names that stay apart stage.
// A picked folder's own folders are held to the rule as they are made, before their files, so there the
// refusal names the folder; an empty one, which only a picked folder brings, is held to it too.
TEST(PluginStaging, PathsThatDifferOnlyInLetterCaseAreRefusedFromEverySource) {
  // The values are separate bits, so a row can combine them: files | zip is 3, and 3 & folder is
  // 0, which leaves the picked folder out of that row.
  enum Source { files = 1, zip = 2, folder = 4 };
  const struct {
    const char* rule;
    std::vector<std::string> paths;  // beside the manifest; a trailing '/' makes an empty folder
    std::vector<std::string> twins;  // the two paths the refusal names; empty: the tree stages
    // Only sources that can carry the names are listed. Names with letters beyond ASCII leave out
    // the payload, whose own path rule would refuse them first, and rows with an empty folder run
    // for the picked folder alone. Full case folding would turn the sharp s into "ss" and join the
    // two "Strasse" names, but lower-casing keeps them apart, so that row stages.
    int sources;
    std::vector<std::string> folder_twins = {};  // what a picked folder names, when not `twins`
  } cases[] = {
      {"two files", {"Readme.txt", "main.js", "readme.txt"}, {"Readme.txt", "readme.txt"}, files | zip | folder},
      {"the manifest itself", {"Manifest.json"}, {"manifest.json", "Manifest.json"}, files | zip},
      {"a file and a folder", {"Docs", "docs/a.txt"}, {"Docs", "docs/a.txt"}, files | zip | folder, {"Docs", "docs"}},
      {"a folder and a file", {"docs/a.txt", "Docs"}, {"docs/a.txt", "Docs"}, files | zip},
      {"two folders", {"Lib/a.js", "lib/b.js"}, {"Lib/a.js", "lib/b.js"}, files | zip | folder, {"Lib", "lib"}},
      {"an empty folder and a file", {"Docs/", "docs"}, {"Docs", "docs"}, folder},
      {"an empty folder and a folder", {"Docs/", "docs/a.txt"}, {"Docs", "docs"}, folder},
      {"two empty folders", {"Docs/", "docs/"}, {"Docs", "docs"}, folder},
      {"an empty folder below a folder", {"lib/Docs/", "lib/docs"}, {"lib/Docs", "lib/docs"}, folder},
      {"letters beyond ASCII", {"\xC3\x89t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},
       {"\xC3\x89t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"}, zip | folder},
      {"lower-case forms, not case folding", {"Stra\xC3\x9F" "e.txt", "STRASSE.txt"}, {}, zip | folder},
      {"one folder for many files", {"lib/a.js", "lib/b.js", "lib/sub/c.js"}, {}, files | zip | folder},
      {"empty folders apart", {"lib/a.js", "lib/empty/", "lib/Other/", "lib/sub/c.js"}, {}, folder},
  };
  for (const auto& c : cases) {
    Tree expected = {{"manifest.json", kManifest}};
    std::vector<PluginFile> payload = {{"manifest.json", kManifest, std::nullopt}};
    std::vector<ZipMember> members = {{"manifest.json", kManifest}};
    TempDir dir;
    const fs::path src = dir.path() / "src";
    write_text_file(src / "manifest.json", kManifest);
    for (const std::string& path : c.paths) {
      // An empty folder is made on disk only and never added to the payload or the archive. A row
      // that uses one must therefore name `folder` as its only source.
      if (path.ends_with('/')) {
        fs::create_directories(src / path);
        continue;
      }
      // The content includes the path, so a file stored under another file's name would show up as
      // wrong text.
      expected[path] = "x " + path;
      payload.push_back({path, "x " + path, std::nullopt});
      members.push_back({path, "x " + path});
      // Both spellings of a twin have to exist side by side in `src`, so the temporary folder must
      // lie on a file system that tells letter case apart.
      write_text_file(src / path, "x " + path);
    }
    const fs::path zip_file = dir.path() / "plugin.zip";
    testing_support::write_zip(zip_file, members);
    const std::vector<std::pair<Source, std::function<std::expected<StagedPlugin, std::string>(const fs::path&)>>> stagings = {
        {files, [&](const fs::path& data) { return stage_plugin_files(data, "reader", payload); }},
        {zip, [&](const fs::path& data) { return stage_plugin_zip(data, zip_file); }},
        {folder, [&](const fs::path& data) { return stage_plugin_dir(data, src); }},
    };
    for (const auto& [source, stage] : stagings) {
      if ((c.sources & source) == 0) continue;
      const std::string label = std::string(c.rule) + " from source " + std::to_string(source);
      // Each source gets a data folder of its own (data1, data2, data4), because expect_candidate
      // allows a single candidate and the refusal check expects none.
      const fs::path data = dir.path() / ("data" + std::to_string(source));
      const auto staged = stage(data);
      if (c.twins.empty()) {
        expect_candidate(data, staged, expected, kManifest, label);
        for (const std::string& path : c.paths) {
          // `expected` holds files only, so the empty folders are looked up separately. `staged`
          // is tested again because the helper's assertion does not end this loop.
          if (staged && path.ends_with('/')) {
            EXPECT_TRUE(fs::is_directory(data / "plugins" / ".candidates" / staged->token / path)) << label << ": " << path;
          }
        }
        continue;
      }
      EXPECT_FALSE(staged.has_value()) << label;
      // A staging that wrongly succeeds has no error to read. Going on to the next source also
      // lets the remaining ones report their results.
      if (staged) continue;
      // A picked folder may name a different pair. For the file "Docs" and the path "docs/a.txt",
      // the payload and the archive name "docs/a.txt", but the folder walk stops at "docs" before
      // it gets to the file in it.
      const auto& twins = source == folder && !c.folder_twins.empty() ? c.folder_twins : c.twins;
      const std::string in_order = "plugin paths differ only in letter case: " + twins[0] + " and " + twins[1];
      const std::string reversed = "plugin paths differ only in letter case: " + twins[1] + " and " + twins[0];
      if (source == folder) {
        EXPECT_TRUE(staged.error() == in_order || staged.error() == reversed) << label << ": " << staged.error();
      } else {
        EXPECT_EQ(staged.error(), in_order) << label;
      }
      EXPECT_TRUE(candidate_names(data).empty()) << label;
    }
  }
}

// An archive's paths are compared below the plugin's folder, and only those of the entries installed (a
// directory entry makes no folder).
TEST(PluginStaging, AnArchivesPathsAreComparedAsTheyWouldBeInstalled) {
  TempDir dir;
  const fs::path zip = dir.path() / "plugin.zip";
  // Each of the last five entries would clash if it were compared carelessly. "Reader/readme.txt"
  // lies outside the plugin's folder, the next two are dropped as __MACOSX and hidden names, and
  // "reader/Docs/" is a directory entry that makes no folder, so the file "docs" has no twin.
  testing_support::write_zip(zip, {{"reader/manifest.json", kManifest},
                                   {"reader/Readme.txt", "upper"},
                                   {"Reader/readme.txt", "outside the plugin's folder"},
                                   {"reader/__MACOSX/readme.txt", "dropped"},
                                   {"reader/.readme.txt", "hidden"},
                                   {"reader/Docs/", ""},
                                   {"reader/docs", "beside a directory entry"}});
  const auto kept = stage_plugin_zip(dir.path() / "kept", zip);
  expect_candidate(dir.path() / "kept", kept,
                   {{"manifest.json", kManifest}, {"Readme.txt", "upper"}, {"docs", "beside a directory entry"}},
                   kManifest, "kept entries only");
  if (kept) {
    // The directory entry must leave nothing on disk. The comparison of files alone might not show
    // an empty folder.
    EXPECT_FALSE(fs::exists(dir.path() / "kept" / "plugins" / ".candidates" / kept->token / "Docs"));
  }
  // The backslash separates folders, so the third entry is "readme.txt" inside the plugin's folder
  // and now does clash with "Readme.txt". The message names both without the "reader/" level, as
  // they would be installed.
  testing_support::write_zip(zip, {{"reader/manifest.json", kManifest},
                                   {"reader/Readme.txt", "upper"},
                                   {"reader\\readme.txt", "lower"}});
  EXPECT_EQ(stage_plugin_zip(dir.path() / "twins", zip).error(),
            "plugin paths differ only in letter case: Readme.txt and readme.txt");
  EXPECT_TRUE(candidate_names(dir.path() / "twins").empty());
}

// Where the plugins folder folds case, the second name would have replaced the first file (or, for a
// folder beside a file, could not have been made): the staging is refused with the rule's text and leaves
// nothing, and a tree whose names stay apart stages whole.
TEST(PluginStaging, OnAFileSystemThatFoldsCaseATwinPathReplacesNothing) {
  TempDir dir;
  // Declared after `dir`, so it is destroyed first, while the temporary folder it was set up in
  // still exists.
  testing_support::CaseFoldingFolder fold(dir.path() / "fold");
  // A machine that cannot provide such a folder skips the test with the reason and does not fail
  // it.
  if (!fold.ready()) GTEST_SKIP() << fold.reason();
  const fs::path data = dir.path() / "data";
  // Only the plugins folder of the data tree folds case. `src` below stays on the ordinary disk,
  // where "docs" and "Docs" can exist together.
  ASSERT_TRUE(fold.mount_at(data / "plugins")) << fold.kind();
  const PluginFile manifest{"manifest.json", kManifest, std::nullopt};
  EXPECT_EQ(stage_plugin_files(data, "reader", {manifest, {"Readme.txt", "upper", std::nullopt},
                                                {"readme.txt", "lower", std::nullopt}})
                .error(),
            "plugin paths differ only in letter case: Readme.txt and readme.txt")
      << fold.kind();
  EXPECT_TRUE(candidate_names(data).empty()) << fold.kind();
  const fs::path src = dir.path() / "src";
  write_text_file(src / "manifest.json", kManifest);
  write_text_file(src / "docs", "a file");
  fs::create_directories(src / "Docs");
  const auto picked = stage_plugin_dir(data, src);
  EXPECT_FALSE(picked.has_value()) << fold.kind();
  if (!picked) {
    // Either order is accepted, since the listing of a folder does not promise which name comes
    // first.
    EXPECT_TRUE(picked.error() == "plugin paths differ only in letter case: docs and Docs" ||
                picked.error() == "plugin paths differ only in letter case: Docs and docs")
        << fold.kind() << ": " << picked.error();
  }
  EXPECT_TRUE(candidate_names(data).empty()) << fold.kind();
  // The same data folder is used after both refusals. The helper wants exactly one candidate, so
  // this also shows that they left nothing and did not block a sound staging.
  expect_candidate(data, stage_plugin_files(data, "reader", {manifest, {"Readme.txt", "upper", std::nullopt}}),
                   {{"manifest.json", kManifest}, {"Readme.txt", "upper"}}, kManifest, fold.kind());
}

// The names whose member path the backup archive refuses, and the rule's message for each: staged from
// every source that can carry the name, each is refused before anything is staged, with the message and
// the name (its bytes that are not UTF-8 as U+FFFD). A payload's own path rule refuses the names that
// hold other characters than letters, digits, '-', '_' and '.' first, in its own words. A folder is held
// to the rule as a file is: an empty one, which only a picked folder carries (an archive's folder entries
// and a payload make none), is refused by its own name.
struct UnportableName {
  std::string name;
  // The first part of the refusal, one of two texts: "non-portable" for names that some platform
  // cannot store, "invalid" for control characters and for bytes that are not UTF-8.
  std::string_view fault;
  std::string shown;  // the name as the refusal shows it
  // An archive's names reach the staging as UTF-8: one without the UTF-8 flag is read as CP437.
  bool in_zip = true;
  // The name is made as a folder with nothing in it. Such rows also set `in_zip` to false, and the
  // payload is skipped for them, so the picked folder is the only source that runs.
  bool empty_folder = false;
  // The folder that a picked folder's walk refuses before it reaches the file, when there is one.
  std::string walked_folder = "";
};
// CON, AUX, NUL and LPT with a digit are device names on Windows, reserved in any letter case and
// even with an extension, and the superscript one counts as a digit there. Windows also drops a
// dot or space at the end of a name. In "lib/nul/x.js" the fault is in a folder, so each part of a
// path has to be checked and not just the last.
const std::vector<UnportableName> kUnportableNames = {
    {"a:b.txt", "non-portable archive member path", "a:b.txt"},
    {"CON.txt", "non-portable archive member path", "CON.txt"},
    {"aux.js", "non-portable archive member path", "aux.js"},
    {"trail.", "non-portable archive member path", "trail."},
    {"trail ", "non-portable archive member path", "trail "},
    {"q?.txt", "non-portable archive member path", "q?.txt"},
    {"star*.txt", "non-portable archive member path", "star*.txt"},
    {"lpt\xC2\xB9.txt", "non-portable archive member path", "lpt\xC2\xB9.txt"},
    {"a\tb.txt", "invalid archive member path", "a\tb.txt"},
    {"bad\xFF.txt", "invalid archive member path", "bad\xEF\xBF\xBD.txt", false},
    {"lib/nul/x.js", "non-portable archive member path", "lib/nul/x.js", true, false, "lib/nul"},
    {"a:b", "non-portable archive member path", "a:b", false, true},
    {"lib/CON", "non-portable archive member path", "lib/CON", false, true},
    {"trail.", "non-portable archive member path", "trail.", false, true},
    {"bad\xFF", "invalid archive member path", "bad\xEF\xBF\xBD", false, true},
};

TEST(PluginStaging, NamesTheBackupArchiveRefusesAreRefusedFromEverySourceBeforeAnythingIsStaged) {
  for (const UnportableName& c : kUnportableNames) {
    TempDir dir;
    const fs::path src = dir.path() / "src";
    write_text_file(src / "manifest.json", kManifest);
    write_text_file(src / "main.js", "main");
    if (c.empty_folder) fs::create_directories(src / c.name);
    else write_text_file(src / c.name, "x");
    const fs::path zip_file = dir.path() / "plugin.zip";
    if (c.in_zip) testing_support::write_zip(zip_file, {{"reader/manifest.json", kManifest}, {"reader/" + c.name, "x"}});
    const std::vector<PluginFile> payload = {{"manifest.json", kManifest, std::nullopt}, {c.name, "x", std::nullopt}};
    const std::string refusal = std::string(c.fault) + ": " + c.shown;
    // Repeats the character rule of the payload paths to predict which refusal comes first.
    // "aux.js" passes it and gets the archive's message, while "a:b.txt" fails it and gets the
    // payload's. If the payload rule changes, this has to change with it.
    const bool payload_path = std::all_of(c.name.begin(), c.name.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
             ch == '.' || ch == '/';
    });
    // Each source has its own expected text. For "lib/nul/x.js" the folder walk names "lib/nul",
    // while the archive and the payload name the whole path. The payload's own message repeats the
    // name's raw bytes, so it uses `name` and not `shown`.
    const std::vector<std::tuple<std::string, std::string, std::function<std::expected<StagedPlugin, std::string>(const fs::path&)>>>
        stagings = {
            {"folder", c.walked_folder.empty() ? refusal : std::string(c.fault) + ": " + c.walked_folder,
             [&](const fs::path& data) { return stage_plugin_dir(data, src); }},
            {"zip", refusal, [&](const fs::path& data) { return stage_plugin_zip(data, zip_file); }},
            {"payload", payload_path ? refusal : "invalid file path in plugin payload: " + c.name,
             [&](const fs::path& data) { return stage_plugin_files(data, "reader", payload); }},
        };
    for (const auto& [source, expected, stage] : stagings) {
      // An archive was written only for rows with `in_zip`, so staging it for the others would
      // report a missing file instead of the rule.
      if ((source == "zip" && !c.in_zip) || (source == "payload" && c.empty_folder)) continue;
      const std::string label = "\"" + c.shown + "\" from the " + source;
      const fs::path data = dir.path() / ("data-" + source);
      const auto staged = stage(data);
      ASSERT_FALSE(staged.has_value()) << label;
      EXPECT_EQ(staged.error(), expected) << label;
      EXPECT_TRUE(candidate_names(data).empty()) << label;
    }
  }
}

// `levels` folders "a" deep, ending in `leaf`.
std::string nested_path(int levels, const std::string& leaf) {
  // nested_path(2, "x.js") gives "a/a/x.js". A leaf that is itself a folder adds a level, so
  // nested_path(32, "a") names the 33rd folder.
  std::string path;
  for (int i = 0; i < levels; ++i) path += "a/";
  return path + leaf;
}

// How many bytes the files below `root` hold.
std::uintmax_t bytes_below(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  // A folder that does not exist sets `ec` and gives 0, so a staging refused before it made
  // anything passes the check for zero bytes.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) total += it->file_size();
  }
  return total;
}

TEST(PluginStaging, ArchivesOverACandidatesBoundsAreRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* rule;
    // A function and not a list of members, because some archives are streamed as bombs or altered
    // after they are written.
    std::function<void(const fs::path&)> write;
    std::string error;
  } cases[] = {
      {"one entry that inflates to 2 GiB",
       [](const fs::path& zip) { testing_support::write_zip_bomb(zip, {{"manifest.json", kManifest}}, "bomb.bin", 2048); },
       "plugin file exceeds 64 MiB: bomb.bin"},
      {"a manifest that inflates to 2 GiB, which is never read into memory",
       [](const fs::path& zip) { testing_support::write_zip_bomb(zip, {}, "manifest.json", 2048); },
       "plugin file exceeds 64 MiB: manifest.json"},
      {"a folder layout's entry is named below its folder",
       [](const fs::path& zip) {
         // The size is given in MiB, and 65 is the first whole number over the bound of 64.
         testing_support::write_zip_bomb(zip, {{"reader/manifest.json", kManifest}}, "reader/lib/bomb.bin", 65);
       },
       "plugin file exceeds 64 MiB: lib/bomb.bin"},
      {"nine entries of 60 MiB, each within the bound of one file",
       [](const fs::path& zip) {
         std::vector<ZipMember> members{{"manifest.json", kManifest}};
         for (int i = 0; i < 9; ++i) members.push_back({"part" + std::to_string(i) + ".bin", "x"});
         testing_support::write_zip(zip, members);
         // Each part really holds one byte and only claims 60 MiB. Eight would claim 480 MiB and
         // pass; the ninth brings the sum to 540 and over 512. The refusal has to come from the
         // declared sizes, before any entry is unpacked.
         for (int i = 0; i < 9; ++i) testing_support::set_declared_size(zip, "part" + std::to_string(i) + ".bin", 60u << 20);
       },
       "plugin candidate exceeds 512 MiB"},
      {"20,001 entries",
       [](const fs::path& zip) {
         std::vector<ZipMember> members{{"manifest.json", kManifest}};
         // The manifest is the first entry, so 20,000 more make 20,001, one over the bound.
         for (int i = 1; i <= 20000; ++i) members.push_back({"f" + std::to_string(i), "", true});
         testing_support::write_zip(zip, members);
       },
       "plugin archive exceeds 20000 entries"},
      {"a file 33 folders deep",
       [](const fs::path& zip) {
         testing_support::write_zip(zip, {{"manifest.json", kManifest}, {nested_path(33, "x.js"), "x"}});
       },
       "plugin folder depth exceeds 32: " + nested_path(33, "x.js")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path zip = dir.path() / "plugin.zip";
    c.write(zip);
    // The archive itself stays under 4 MiB, so its size on disk gives no hint of the bound it
    // breaks, and the test stays cheap to run.
    EXPECT_LT(fs::file_size(zip), std::uintmax_t{4} << 20) << c.rule;
    const auto staged = stage_plugin_zip(data, zip);
    ASSERT_FALSE(staged.has_value()) << c.rule;
    EXPECT_EQ(staged.error(), c.error) << c.rule;
    EXPECT_TRUE(candidate_names(data).empty()) << c.rule;
    // Looks through the whole data folder and not just at the candidates, so content written to
    // some other place and left there would be found as well.
    EXPECT_EQ(bytes_below(data), 0u) << c.rule;
  }

  // At the bounds: 32 folders deep, and an entry of exactly 64 MiB declared.
  TempDir dir;
  const fs::path zip = dir.path() / "deep.zip";
  testing_support::write_zip(zip, {{"manifest.json", kManifest}, {nested_path(32, "x.js"), "x"}});
  expect_candidate(dir.path() / "data", stage_plugin_zip(dir.path() / "data", zip),
                   {{"manifest.json", kManifest}, {nested_path(32, "x.js"), "x"}}, kManifest, "32 folders deep");
}

TEST(PluginStaging, FoldersAndPayloadsOverACandidatesBoundsAreRefused) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  write_text_file(src / "manifest.json", kManifest);
  // Stages `src` as it is at the moment of the call, into a new data folder. The steps below
  // change `src` in turn, and each removes what it added, or the next call could be refused for
  // the earlier fault.
  const auto refused_folder = [&](const std::string& rule) {
    TempDir other;
    const auto staged = stage_plugin_dir(other.path(), src);
    EXPECT_EQ(candidate_names(other.path()).size(), staged.has_value() ? 1u : 0u) << rule;
    return staged.has_value() ? std::string("<staged>") : staged.error();
  };

  // A FIFO is named, not waited on and not answered with a bare errno.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  // This message gives the full path of the FIFO; the refusals for size and depth name the path
  // below the picked folder.
  EXPECT_EQ(refused_folder("fifo"), "not a regular file: " + (src / "pipe").string());
  fs::remove(src / "pipe");

  // A sparse file over the bound of one file costs no disk to make, and is refused by its size.
  write_text_file(src / "lib" / "big.bin", "");
  // One byte over the bound. Extending the empty file sets its length without writing content.
  fs::resize_file(src / "lib" / "big.bin", kCandidateMaxFileBytes + 1);
  EXPECT_EQ(refused_folder("big file"), "plugin file exceeds 64 MiB: lib/big.bin");
  fs::remove_all(src / "lib");

  // 33 levels of folders stop at the 33rd, before anything deeper is made.
  write_text_file(src / nested_path(70, "x.js"), "x");
  // The tree is 70 folders deep, but the message names the 33rd folder and not the file at the
  // bottom, which shows where the walk stopped.
  EXPECT_EQ(refused_folder("deep"), "plugin folder depth exceeds 32: " + nested_path(32, "a"));
  fs::remove_all(src / "a");
  // With 32 folders the same shape stages, so the bound itself is still allowed. The deep tree had
  // to be removed first, as both start with the same folder "a".
  write_text_file(src / nested_path(32, "x.js"), "x");
  EXPECT_EQ(refused_folder("32 deep"), "<staged>");

  const PluginFile manifest{"manifest.json", kManifest, std::nullopt};
  // The payload counterpart of refused_folder: a new data folder for each call, with one candidate
  // expected after success and none after a refusal.
  const auto refused_payload = [&](std::vector<PluginFile> files) {
    TempDir other;
    const auto staged = stage_plugin_files(other.path(), "reader", files);
    EXPECT_EQ(candidate_names(other.path()).size(), staged.has_value() ? 1u : 0u);
    return staged.has_value() ? std::string("<staged>") : staged.error();
  };
  std::vector<PluginFile> many{manifest};
  // Starts at 1 because the manifest is already in the list: 19,999 more make exactly 20,000
  // files, which still stage. The file added afterwards is the first one too many.
  for (int i = 1; i < 20000; ++i) many.push_back({"f" + std::to_string(i), "", std::nullopt});
  EXPECT_EQ(refused_payload(many), "<staged>");
  many.push_back({"one-more", "", std::nullopt});
  EXPECT_EQ(refused_payload(many), "plugin candidate exceeds 20000 files");
  // The content really has 64 MiB and one byte, since a payload carries its text in memory and has
  // no declared size to alter.
  EXPECT_EQ(refused_payload({manifest, {"big.txt", std::string(kCandidateMaxFileBytes + 1, 'x'), std::nullopt}}),
            "plugin file exceeds 64 MiB: big.txt");
  // A payload is checked path by path, so the refusal names the whole path of the file, where the
  // folder walk above named a folder.
  EXPECT_EQ(refused_payload({manifest, {nested_path(33, "x.js"), "x", std::nullopt}}),
            "plugin folder depth exceeds 32: " + nested_path(33, "x.js"));
}

TEST(PluginStaging, ACandidatesBudgetAdmitsUpToEachBound) {
  CandidateBudget bytes;
  // Eight files at the bound of one file add up to 8 x 64 = 512 MiB, exactly the bound of the
  // whole candidate, and all are admitted.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes.admit_file(kCandidateMaxFileBytes, "f"), std::nullopt) << i;
  EXPECT_EQ(bytes.admit_file(1, "one more byte"), "plugin candidate exceeds 512 MiB");
  // The byte refused above must not have been added to the total. Otherwise the sum would already
  // be over 512 MiB and even an empty file would be turned away.
  EXPECT_EQ(bytes.admit_file(0, "an empty file"), std::nullopt);
  CandidateBudget files;
  // Empty files raise only the count, so the byte bound cannot interfere. The fatal assertion
  // stops at the first failure instead of reporting up to 20,000 of them.
  for (std::uint64_t i = 0; i < kCandidateMaxFiles; ++i) ASSERT_EQ(files.admit_file(0, "f"), std::nullopt) << i;
  EXPECT_EQ(files.admit_file(0, "f"), "plugin candidate exceeds 20000 files");
  // A fresh budget has all its room left, so this refusal comes from the size of the single file
  // and not from a sum.
  EXPECT_EQ(CandidateBudget{}.admit_file(kCandidateMaxFileBytes + 1, "x/y.bin"), "plugin file exceeds 64 MiB: x/y.bin");
  // The depth check is called without a budget object: it depends only on the number given and
  // keeps no count between files.
  EXPECT_EQ(CandidateBudget::admit_depth(kCandidateMaxDepth, "d"), std::nullopt);
  EXPECT_EQ(CandidateBudget::admit_depth(kCandidateMaxDepth + 1, "d"), "plugin folder depth exceeds 32: d");
}

}  // namespace
}  // namespace qm::plugins
