// Member paths resolved on disk and the re-verification of a recorded member: the name rules, links
// and missing components along the path, and files that change while they are read (the checkpoint runs
// between two reads, which is where a test changes the file).
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "backup/backup_members.h"
#include "capture_fixtures.h"
#include "core/sha256.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using namespace qm::backup::testing;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::TempDir;

TEST(BackupMemberPath, ResolvesPlainNamesAndRefusesTheRest) {
  TempDir dir;
  const fs::path root = dir.path();
  write_text_file(root / "plugins/p/a.js", "x");
  make_link(root / "plugins/p", root / "plugins/linked");
  make_link(root / "plugins/p/a.js", root / "plugins/p/link.js");
  const struct {
    std::string path;
    std::string_view code;  // empty: resolves
    std::string_view message;
  } cases[] = {
      {"plugins/p/a.js", "", ""},
      {"plugins/./p/a.js", "", ""},
      {"plugins//p/a.js/", "", ""},
      {".version", "fs/not-found", "No such file or directory (os error 2)"},
      {"", "backup/incomplete", "invalid backup member path"},
      {"/plugins/p/a.js", "backup/incomplete", "invalid backup member path"},
      {"./plugins/p/a.js", "backup/incomplete", "invalid backup member path"},
      {"plugins/../plugins/p/a.js", "backup/incomplete", "invalid backup member path"},
      {"plugins/p/..", "backup/incomplete", "invalid backup member path"},
      {"plugins\\p\\a.js", "backup/incomplete", "invalid backup member path"},
      {"C:plugins/p/a.js", "backup/incomplete", "invalid backup member path"},
      {"plugins/q/a.js", "fs/not-found", "No such file or directory (os error 2)"},
      {"plugins/linked/a.js", "backup/incomplete", "symlinks cannot be captured as owned backup files"},
      {"plugins/p/link.js", "backup/incomplete", "symlinks cannot be captured as owned backup files"},
  };
  for (const auto& c : cases) {
    fs::path resolved;
    const CommandError e = error_of([&] { resolved = check_backup_member_path(root, c.path); });
    if (c.code.empty()) {
      EXPECT_EQ(e, kNoError) << c.path;
      EXPECT_EQ(resolved, root / "plugins/p/a.js") << c.path;
    } else {
      EXPECT_EQ(e.code, c.code) << c.path;
      EXPECT_EQ(e.message, c.message) << c.path;
    }
  }
}

TEST(BackupMemberPath, ShippedProgramsResolveUnderTheirSource) {
  TempDir dir;
  const fs::path programs = dir.path() / "elsewhere";
  write_plugin(programs / "tts", "tts", {{"main.js", "x"}});
  const std::optional<BundledProgramSource> source = BundledProgramSource{programs, false};
  EXPECT_EQ(split_bundled_plugin_path(dir.path(), source, "bundled-plugins/tts"), programs / "tts");
  EXPECT_EQ(split_bundled_plugin_path(dir.path(), source, "bundled-plugins/tts/main.js"), programs / "tts/main.js");
  const CommandError no_id = error_of([&] { split_bundled_plugin_path(dir.path(), source, "bundled-plugins/"); });
  EXPECT_EQ(no_id.message, "invalid bundled program identity");
  const CommandError empty_rest = error_of([&] { split_bundled_plugin_path(dir.path(), source, "bundled-plugins/tts/"); });
  EXPECT_EQ(empty_rest.message, "invalid backup member path");
  // Without a source the same path is an ordinary one under the root.
  const CommandError plain = error_of([&] { split_bundled_plugin_path(dir.path(), std::nullopt, "bundled-plugins/tts"); });
  EXPECT_EQ(plain.code, "fs/not-found");
}

CapturedFile record_of(const fs::path& root, const std::string& path) {
  const std::string text = read_text_file(root / path);
  return {path, text.size(), sha256_hex(text)};
}

TEST(VerifyBackupMember, FindsEveryChangeOfTheRecordedFile) {
  const std::string content(3 * 1024 * 1024 + 5, 'c');  // four reads of data, then the end
  const struct {
    std::string_view name;
    std::function<void(const fs::path& file, CapturedFile& record)> before;  // after the record was taken
    int act_at;                                                             // checkpoint call that changes the file
    std::function<void(const fs::path& file)> between;
    std::string_view message;  // empty: verifies
  } cases[] = {
      {"unchanged", {}, 0, {}, ""},
      {"grows while read", {}, 2, [](const fs::path& f) { append_text(f, "more"); }, "backup member grew during verification"},
      {"truncated after the size check", {}, 1, [](const fs::path& f) { fs::resize_file(f, 10); },
       "backup member content changed"},
      {"rewritten with the same size",
       [](const fs::path& f, CapturedFile&) {
         std::string other = read_text_file(f);
         other[7] = 'd';
         write_text_file(f, other);
       },
       0, {}, "backup member content changed"},
      {"other size than recorded", [](const fs::path& f, CapturedFile&) { append_text(f, "x"); }, 0, {},
       "backup member size changed"},
      {"an upper-case recorded digest",
       [](const fs::path&, CapturedFile& r) {
         for (char& ch : r.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       0, {}, "backup member content changed"},
      {"a directory in its place",
       [](const fs::path& f, CapturedFile&) {
         fs::remove(f);
         fs::create_directory(f);
       },
       0, {}, "backup member is not a regular file"},
      {"a FIFO in its place",
       [](const fs::path& f, CapturedFile&) {
         fs::remove(f);
         make_fifo(f);
       },
       0, {}, "backup member is not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text_file(dir.path() / "blobs/k", content);
    CapturedFile record = record_of(dir.path(), "blobs/k");
    if (c.before) c.before(dir.path() / "blobs/k", record);
    CountingCheckpoint checkpoint{.act_at = c.act_at, .between = [&] { c.between(dir.path() / "blobs/k"); }};
    const CommandError e = error_of([&] { verify_backup_member(dir.path(), record, checkpoint.fn()); });
    if (c.message.empty()) {
      EXPECT_EQ(e, kNoError) << c.name;
      EXPECT_EQ(checkpoint.calls, 5) << c.name;  // ceil(n / 1 MiB) + 1
    } else {
      EXPECT_EQ(e.code, "backup/changed") << c.name;
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
}

TEST(VerifyBackupMember, TheMemberPathResolvesByTheMemberPathRules) {
  TempDir dir;
  write_text_file(dir.path() / "real/k", "v");
  EXPECT_EQ(error_of([&] { verify_backup_member(dir.path(), {"real/./k", 1, sha256_hex("v")}, {}); }), kNoError);
  make_link(dir.path() / "real", dir.path() / "blobs");
  const CommandError linked = error_of([&] { verify_backup_member(dir.path(), {"blobs/k", 1, sha256_hex("v")}, {}); });
  EXPECT_EQ(linked.code, "backup/incomplete");
  EXPECT_EQ(linked.message, "symlinks cannot be captured as owned backup files");
  const CommandError dotdot = error_of([&] { verify_backup_member(dir.path(), {"../k", 1, sha256_hex("v")}, {}); });
  EXPECT_EQ(dotdot.message, "invalid backup member path");
}

TEST(VerifyBackupMember, AnEmptyMemberRunsTheCheckpointOnce) {
  TempDir dir;
  write_text_file(dir.path() / "blobs/empty", "");
  CountingCheckpoint checkpoint;
  verify_backup_member_at(dir.path() / "blobs/empty", {"blobs/empty", 0, std::string(kEmptySha)}, checkpoint.fn());
  EXPECT_EQ(checkpoint.calls, 1);
}

}  // namespace
}  // namespace qm::backup
