/*
 * Builds small plugin trees on disk together with the member list that describes them, then checks
 * what the manifest check reports or refuses. Writing through the tree helper keeps file and list
 * in step; writing to the disk directly leaves the list stale, which is how the tests stage a
 * change after planning. The accepted cases pin digest, file count and schema version for each
 * tree root. The refused ones pin the error, including which rule speaks first when a manifest
 * breaks several.
 */
#include "restore/1_plan/program_trees.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/sha256.h"
#include "support/plugin_trees.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::write_text_file;

// This is the digest of a tree made of exactly the manifest below and a main.js holding "export
// {};" and a newline. Changing either text, or how the digest is built, breaks the tests that
// compare with it.
constexpr std::string_view kGoldenDigest = "235774ed86aaeb09818223a2acd990bad1495b5ef518495669a54223908ed9e3";
constexpr std::string_view kReaderManifest = R"({"id":"reader","schemaVersion":1})";

// Size and hash come from the bytes passed in, not from a file, so the entry keeps describing
// these bytes whatever is later written to the disk.
backup::CapturedFile captured(std::string path, std::string_view bytes) {
  return {std::move(path), bytes.size(), sha256_hex(bytes)};
}

// A data directory whose files are listed in the member map as they are written.
struct TreeDir {
  testing_support::TempDir dir;
  MemberMap members;
  void put(const std::string& path, std::string_view bytes) {
    fs::create_directories((dir.path() / path).parent_path());
    // Binary mode keeps the newline as one byte on every platform, so the size on disk equals the
    // listed one. The temporary stream closes at the end of the statement, before anything reads
    // the file.
    std::ofstream(dir.path() / path, std::ios::binary | std::ios::trunc) << bytes;
    members[path] = captured(path, bytes);
  }
  std::map<std::string, ProgramTreeSummary> check() { return check_plugin_tree_manifests(dir.path(), members, std::nullopt, {}); }
};

TEST(ProgramTrees, GoldenDigestIsTheSameUnderEitherRoot) {
  for (const std::string root : {"plugins/reader", "bundled-plugins/reader"}) {
    SCOPED_TRACE(root);
    TreeDir t;
    t.put(root + "/manifest.json", kReaderManifest);
    t.put(root + "/main.js", "export {};\n");
    // A member outside both plugin roots must neither form a tree nor enter the digest.
    t.put("blobs/cover%3A1", "not in any tree");
    const auto trees = t.check();
    ASSERT_EQ(trees.size(), 1u);
    // Two files and schema version 1. The digest is the same for both roots, so the root's name is
    // not part of it.
    EXPECT_EQ(trees.at(root), (ProgramTreeSummary{std::string(kGoldenDigest), 2, 1}));
  }
}

TEST(ProgramTrees, EveryTreeIsItsOwn) {
  TreeDir t;
  t.put("plugins/reader/manifest.json", kReaderManifest);
  t.put("plugins/reader/main.js", "export {};\n");
  t.put("bundled-plugins/reader/manifest.json", kReaderManifest);
  t.put("bundled-plugins/reader/main.js", "export {};\n");
  t.put("bundled-plugins/reader/lib/deep.js", "1");
  // 9007199254740991 is 2^53 - 1, the largest version accepted; 2^53 itself is among the refused
  // manifests below. The id comes second here, so the order of the keys does not matter.
  t.put("plugins/other/manifest.json", R"({"schemaVersion":9007199254740991,"id":"other"})");
  const auto trees = t.check();
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees.at("plugins/reader").digest, kGoldenDigest) << "other trees do not enter the digest";
  EXPECT_NE(trees.at("bundled-plugins/reader").digest, kGoldenDigest);
  EXPECT_EQ(trees.at("bundled-plugins/reader").file_count, 3u);
  EXPECT_EQ(trees.at("plugins/other").schema_version, 9007199254740991u);
  // With no plugin member at all the result is an empty map, not an error.
  TreeDir none;
  none.put("secret.key", std::string(32, 'k'));
  EXPECT_TRUE(none.check().empty());
}

TEST(ProgramTrees, ManifestChecks) {
  const CommandError kVersion("backup/incomplete", "invalid plugin storage version");
  const CommandError kIdentity("backup/incomplete", "plugin tree identity mismatch");
  const CommandError kInvalid("backup/incomplete", "invalid plugin tree manifest");
  const CommandError kNotUtf8("backup/incomplete", "plugin manifest is not UTF-8");
  // 1.0 and 1e0 equal 1 in value but are refused: the version has to be written as an integer. The
  // array has neither field at its top level and gets the version error, so the version is judged
  // before the id. The oversized manifest is all spaces and would not parse either, yet it gets
  // the size error, so the size is judged before the JSON.
  struct Case {
    const char* rule;
    std::string manifest;
    CommandError error;
  } cases[] = {
      {"version 0", R"({"id":"reader","schemaVersion":0})", kVersion},
      {"version -1", R"({"id":"reader","schemaVersion":-1})", kVersion},
      {"version 1.0", R"({"id":"reader","schemaVersion":1.0})", kVersion},
      {"version 1e0", R"({"id":"reader","schemaVersion":1e0})", kVersion},
      {"version 2^53", R"({"id":"reader","schemaVersion":9007199254740992})", kVersion},
      {"version as a string", R"({"id":"reader","schemaVersion":"1"})", kVersion},
      {"version missing", R"({"id":"reader"})", kVersion},
      {"a manifest array", R"([{"id":"reader","schemaVersion":1}])", kVersion},
      {"id in another case", R"({"id":"Reader","schemaVersion":1})", kIdentity},
      {"id missing", R"({"schemaVersion":1})", kIdentity},
      {"id not a string", R"({"id":7,"schemaVersion":1})", kIdentity},
      {"not UTF-8", "{\"id\":\"reader\",\"schemaVersion\":1,\"n\":\"\xff\"}", kNotUtf8},
      {"one byte over the bound", std::string(kMaxPluginManifestBytes + 1, ' '), kInvalid},
  };
  for (const Case& c : cases) {
    TreeDir t;
    t.put("plugins/reader/manifest.json", c.manifest);
    EXPECT_EQ(error_of([&] { t.check(); }), c.error) << c.rule;
  }
  TreeDir at_bound;
  std::string padded(kReaderManifest);
  // The spaces go in before the closing brace, where JSON ignores them. The manifest has 33 bytes,
  // so 1,048,543 spaces bring it to exactly 1,048,576.
  padded.insert(padded.size() - 1, std::string(kMaxPluginManifestBytes - padded.size(), ' '));
  at_bound.put("plugins/reader/manifest.json", padded);
  EXPECT_EQ(at_bound.check().at("plugins/reader").schema_version, 1u) << "exactly 1 MiB is read";
  TreeDir not_json;
  not_json.put("plugins/reader/manifest.json", "{");
  // Text that does not parse gets another code than the rule violations above. The message is left
  // unchecked.
  EXPECT_EQ(error_of([&] { not_json.check(); }).code, "internal");
  TreeDir missing;
  missing.put("plugins/reader/main.js", "export {};\n");
  EXPECT_EQ(error_of([&] { missing.check(); }), kInvalid) << "a tree without manifest";
  TreeDir misplaced;
  // The member sits where a tree's directory belongs, and it is refused rather than passed over.
  misplaced.put("plugins/reader", "a file where the directory belongs");
  EXPECT_EQ(error_of([&] { misplaced.check(); }), kInvalid);
}

TEST(ProgramTrees, AManifestRewrittenAfterPlanningIsSeen) {
  TreeDir t;
  t.put("plugins/reader/manifest.json", kReaderManifest);
  // A copy of the entry made from the version 1 text. The direct writes below change the file but
  // neither this copy nor the member map.
  const backup::CapturedFile planned = t.members.at("plugins/reader/manifest.json");
  EXPECT_EQ(read_plugin_manifest_checked(t.dir.path(), std::nullopt, planned, {}), kReaderManifest);
  // The same size, other bytes: the member verification sees it first.
  write_text_file(t.dir.path() / "plugins/reader/manifest.json", R"({"id":"reader","schemaVersion":2})");
  EXPECT_EQ(error_of([&] { read_plugin_manifest_checked(t.dir.path(), std::nullopt, planned, {}); }),
            CommandError("backup/changed", "backup member content changed"));
  // The check of the whole directory reports the same change, because its member map still lists
  // the old hash.
  EXPECT_EQ(error_of([&] { t.check(); }), CommandError("backup/changed", "backup member content changed"));
  // Rewritten between the streamed verification and the read that hands the text on.
  write_text_file(t.dir.path() / "plugins/reader/manifest.json", std::string(kReaderManifest));
  // The manifest fits in one read, so the first checkpoint comes before the read that gets its
  // bytes and the second before the read that finds the end. By then the original bytes have been
  // verified, and the second reading of the file meets version 3.
  int calls = 0;
  const backup::Checkpoint rewrite_after_verification = [&] {
    // The verification's last checkpoint is before its final (empty) read; the rewrite lands after it.
    if (++calls == 2) write_text_file(t.dir.path() / "plugins/reader/manifest.json", R"({"id":"reader","schemaVersion":3})");
  };
  EXPECT_EQ(error_of([&] { read_plugin_manifest_checked(t.dir.path(), std::nullopt, planned, rewrite_after_verification); }),
            CommandError("backup/changed", "plugin manifest changed during planning"));
  // Just the listed size changes here. The error names the limit and not changed content, so the
  // listed size is judged before the file's bytes are.
  backup::CapturedFile too_large = planned;
  too_large.byte_size = kMaxPluginManifestBytes + 1;
  EXPECT_EQ(error_of([&] { read_plugin_manifest_checked(t.dir.path(), std::nullopt, too_large, {}); }),
            CommandError("backup/incomplete", "plugin manifest exceeds limit"));
}

}  // namespace
}  // namespace qm::restore
