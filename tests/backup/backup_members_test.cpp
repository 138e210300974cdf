// Member paths resolved on disk and the re-verification of a recorded member: the name rules, links
// and missing components along the path, and files that change while they are read (the checkpoint runs
// between two reads, which is where a test changes the file).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

// Each row runs on the same small tree: one real file, a link to its directory and a link to the
// file itself. A name or link that breaks the rules gives backup/incomplete, while a well-formed
// name with nothing behind it gives fs/not-found.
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
      // Paths compare component by component, so a dot or a trailing slash left in the result
      // would not equal the expected path. The rows plugins/./p/a.js and plugins//p/a.js/ must
      // therefore come back in the plain form.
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
  // A slash after the id must be followed by something. This is stricter than
  // check_backup_member_path, which drops the trailing slash of plugins//p/a.js/.
  const CommandError empty_rest = error_of([&] { split_bundled_plugin_path(dir.path(), source, "bundled-plugins/tts/"); });
  EXPECT_EQ(empty_rest.message, "invalid backup member path");
  // Without a source the same path is an ordinary one under the root.
  const CommandError plain = error_of([&] { split_bundled_plugin_path(dir.path(), std::nullopt, "bundled-plugins/tts"); });
  EXPECT_EQ(plain.code, "fs/not-found");
}

// Takes size and digest from the bytes on disk at this moment, so it has to run before the test
// changes the file.
CapturedFile record_of(const fs::path& root, const std::string& path) {
  const std::string text = read_text_file(root / path);
  return {path, text.size(), sha256_hex(text)};
}

TEST(VerifyBackupMember, FindsEveryChangeOfTheRecordedFile) {
  // The data splits into three reads of 1 MiB and one of 5 bytes. With the read that finds the end
  // this makes the 5 checkpoint calls expected below.
  const std::string content(3 * 1024 * 1024 + 5, 'c');  // four reads of data, then the end
  const struct {
    std::string_view name;
    std::function<void(const fs::path& file, CapturedFile& record)> before;  // after the record was taken
    // Zero goes with an empty between function. The checkpoint must not fire then, since calling
    // an empty std::function throws std::bad_function_call.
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
         // One byte differs and the length stays the same, so only the digest can show the change.
         other[7] = 'd';
         write_text_file(f, other);
       },
       0, {}, "backup member content changed"},
      {"other size than recorded", [](const fs::path& f, CapturedFile&) { append_text(f, "x"); }, 0, {},
       "backup member size changed"},
      {"an upper-case recorded digest",
       [](const fs::path&, CapturedFile& r) {
         // The digest is compared by exact characters, so the same value in capitals is refused.
         // The cast is needed because std::toupper is undefined for negative values other than
         // EOF.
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
         // A plain open of a FIFO for reading waits for a writer, and none comes here. A check
         // that opened it that way would hang instead of reporting the file type.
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

// A member checked again with the stamp of its last passing check is read again only when the file moved:
// whatever was done to it after that check, even a rewrite that puts its old modification time back,
// shows in the stamp. The stamp of a file that changed just before its check stands for nothing.
TEST(VerifyBackupMember, AStampedCheckReadsAgainOnlyAFileThatMoved) {
  using namespace std::chrono_literals;
  const std::string content(2 * 1024 * 1024, 'c');  // two reads of data, then the end
  const struct {
    std::string_view name;
    std::function<void(const fs::path& file)> change;  // after the first check
    // One call means the data was not read again. A full read of this content takes 3, two for
    // data and one for the end. Rows that fail carry 0, which is not compared.
    int calls;                                         // of the checkpoint in the second check
    std::string_view message;                          // empty: verifies
  } cases[] = {
      {"untouched", {}, 1, ""},
      {"rewritten with the same size and its old time put back",
       [](const fs::path& f) {
         // Size and modification time both match the first check once this is done, so a stamp
         // made of those two alone would let the changed byte through.
         const fs::file_time_type modified = fs::last_write_time(f);
         std::string other = read_text_file(f);
         other[7] = 'd';
         write_text_file(f, other);
         fs::last_write_time(f, modified);
       },
       0, "backup member content changed"},
      {"replaced by an equal copy", [&](const fs::path& f) {
         // The new file has the same bytes and takes over the name by rename. The check passes,
         // but only after a full read, since the stamp belongs to the file that was replaced.
         write_text_file(f.string() + ".new", content);
         fs::rename(f.string() + ".new", f);
       },
       3, ""},
      {"grown", [](const fs::path& f) { append_text(f, "x"); }, 0, "backup member size changed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text_file(dir.path() / "blobs/k", content);
    const CapturedFile record = record_of(dir.path(), "blobs/k");
    // Past the tick of the file system's clock that stamped the write.
    std::this_thread::sleep_for(50ms);
    // The wait of 50 ms is longer than the 20 ms given here, so the write is old enough for the
    // check to hand out a stamp.
    const std::optional<FileStamp> first =
        verify_backup_member_stamped(dir.path(), record, {}, nullptr, posix_file_system(), 20ms);
    // An assertion rather than an expectation, because the second check dereferences the stamp. A
    // failure ends the whole test, not just this row.
    ASSERT_TRUE(first.has_value()) << c.name;
    if (c.change) {
      c.change(dir.path() / "blobs/k");
      std::this_thread::sleep_for(50ms);
    }
    CountingCheckpoint checkpoint;
    const CommandError e = error_of([&] {
      (void)verify_backup_member_stamped(dir.path(), record, checkpoint.fn(), &*first, posix_file_system(), 20ms);
    });
    if (c.message.empty()) {
      EXPECT_EQ(e, kNoError) << c.name;
      EXPECT_EQ(checkpoint.calls, c.calls) << c.name;
    } else {
      EXPECT_EQ(e.code, "backup/changed") << c.name;
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }

  // The member matches its record, so the call does not throw. It returns no stamp because it
  // follows the write without a wait.
  TempDir dir;
  write_text_file(dir.path() / "blobs/k", content);
  const CapturedFile record = record_of(dir.path(), "blobs/k");
  EXPECT_EQ(verify_backup_member_stamped(dir.path(), record, {}, nullptr), std::nullopt)
      << "a file written just now has no stamp that could stand for it";
}

TEST(VerifyBackupMember, TheMemberPathResolvesByTheMemberPathRules) {
  TempDir dir;
  write_text_file(dir.path() / "real/k", "v");
  EXPECT_EQ(error_of([&] { verify_backup_member(dir.path(), {"real/./k", 1, sha256_hex("v")}, {}); }), kNoError);
  // The record fits the bytes that blobs/k leads to, so the link along the path is the only ground
  // for refusal.
  make_link(dir.path() / "real", dir.path() / "blobs");
  const CommandError linked = error_of([&] { verify_backup_member(dir.path(), {"blobs/k", 1, sha256_hex("v")}, {}); });
  EXPECT_EQ(linked.code, "backup/incomplete");
  EXPECT_EQ(linked.message, "symlinks cannot be captured as owned backup files");
  const CommandError dotdot = error_of([&] { verify_backup_member(dir.path(), {"../k", 1, sha256_hex("v")}, {}); });
  EXPECT_EQ(dotdot.message, "invalid backup member path");
}

// Zero bytes need no data read, which leaves the one for the end: ceil(0) + 1 = 1.
TEST(VerifyBackupMember, AnEmptyMemberRunsTheCheckpointOnce) {
  TempDir dir;
  write_text_file(dir.path() / "blobs/empty", "");
  CountingCheckpoint checkpoint;
  verify_backup_member_at(dir.path() / "blobs/empty", {"blobs/empty", 0, std::string(kEmptySha)}, checkpoint.fn());
  EXPECT_EQ(checkpoint.calls, 1);
}

}  // namespace
}  // namespace qm::backup
