// The member path and manifest checks of the archive: each rule of the member name text, and a table of
// manifests broken one way each, with the exact message it must give.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/archive_member_path.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using testing_support::error_of;
using testing_support::kNoError;

// Sixty-four lower-case hex digits, the form the manifest check asks of a sha256. The checks here
// see no member content, so one digest can stand for all files.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Turns a call into the text the tables compare: the error's message, or "" when f throws nothing,
// so an empty expected message means the value passes. The code is checked here with EXPECT, so a
// wrong code fails the test and the message is still compared.
std::string message_of(const std::function<void()>& f) {
  const CommandError e = error_of(f);
  if (e == kNoError) return "";
  EXPECT_EQ(e.code, "backup/invalid-archive") << e.message;
  return e.message;
}

// "plugins" and then components of at most 255 bytes up to a path of exactly `bytes` bytes.
std::string path_of_length(std::size_t bytes) {
  // Each pass adds a slash and at most 255 letters. For 8192 bytes, 31 components of 256 bytes
  // with their slash bring the 7 bytes of "plugins" to 7943, and the last adds a slash and 248
  // letters. A remainder of one byte would leave a bare slash at the end.
  std::string path = "plugins";
  while (path.size() < bytes) path += "/" + std::string(std::min<std::size_t>(255, bytes - path.size() - 1), 'a');
  return path;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ArchiveMemberPath, EachRuleOfTheNameText) {
  // The last component has 248 letters, so the case with one more "a" stays within 255 there and
  // fails for its 8193 bytes alone.
  const std::string long_ok = path_of_length(8192);
  const struct {
    std::string path;
    // The messages stand for three kinds of rule: "invalid" for the text as a whole (length,
    // encoding, control characters, backslash), "non-portable" for a single component,
    // "unexpected" for a first name the archive does not know. The 255 limit counts bytes: 127
    // two-byte letters and one "n" make 255 and pass, 128 of them make 256 and do not.
    std::string_view message;  // empty: the path passes
  } cases[] = {
      {long_ok, ""},
      {long_ok + "a", "invalid archive member path"},
      {"", "invalid archive member path"},
      {"blobs/a\\b", "invalid archive member path"},
      {"blobs/a\tb", "invalid archive member path"},
      {"blobs/a\u0085b", "invalid archive member path"},  // a C1 control character
      {"blobs/a\x7f", "invalid archive member path"},
      {"blobs/\xff", "invalid archive member path"},  // not UTF-8
      {"plugins/x/CON.txt", "non-portable archive member path"},
      {"plugins/x/com1", "non-portable archive member path"},
      {"plugins/x/LPT\u00b2", "non-portable archive member path"},  // superscript two
      {"plugins/x/clock$", "non-portable archive member path"},
      {"plugins/x/a.", "non-portable archive member path"},
      {"plugins/x/a ", "non-portable archive member path"},
      {"plugins//x", "non-portable archive member path"},
      {"plugins/x/", "non-portable archive member path"},
      {"plugins/./x", "non-portable archive member path"},
      {"plugins/../x", "non-portable archive member path"},
      {"plugins/x/a?b", "non-portable archive member path"},
      {"plugins/x/" + std::string(255, 'n'), ""},
      {"plugins/x/" + std::string(256, 'n'), "non-portable archive member path"},
      {"blobs/" + std::string(256, 'n') + "/x", "non-portable archive member path"},
      {"plugins/x/" + repeated("\u00e9", 127) + "n", ""},  // 255 bytes in 128 letters
      {"plugins/x/" + repeated("\u00e9", 128), "non-portable archive member path"},  // bytes count, not letters
      {"plugins/x/COM0", ""},
      {"plugins/x/.env", ""},
      {"plugins/x/console", ""},
      {"plugins/x/LPT10", ""},
      {"bundled-plugins/tts/main.js", ""},
      {"secret.key", ""},
      {"database.sqlite", ""},
      {"manifest.json", "unexpected archive member namespace"},
      {"secret.key/x", "unexpected archive member namespace"},
      {"blobsx", "unexpected archive member namespace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { check_archive_member_path(c.path); }), c.message) << c.path.substr(0, 40);
  }
}

// Passes as it stands. The cases below rely on its layout: files[0] is the database, files[1] the
// key, and together they hold 4096 + 32 = 4128 bytes.
BackupManifest valid_manifest() {
  BackupManifest m;
  m.format = 2;
  m.schema_version = 53;
  m.tables = {{"books", 3}};
  m.files = {{"database.sqlite", 4096, std::string(kDigest)}, {"secret.key", 32, std::string(kDigest)}};
  return m;
}

CapturedFile member(std::string path, std::uint64_t size = 1) { return {std::move(path), size, std::string(kDigest)}; }

TEST(ArchiveManifest, RefusesEachBrokenManifest) {
  const struct {
    std::string_view name;
    std::function<void(BackupManifest&)> change;
    std::string_view message;  // empty: the manifest passes
  } cases[] = {
      {"valid", [](BackupManifest&) {}, ""},
      {"no files", [](BackupManifest& m) { m.files.clear(); }, "unsupported backup manifest"},
      {"100,000 files",
       [](BackupManifest& m) {
         // Counts to the total, not the number added: two files are there already, so i runs from
         // 0 to 99,997.
         for (int i = 0; m.files.size() < 100'000; ++i) m.files.push_back(member("blobs/" + std::to_string(i)));
       },
       ""},
      {"100,001 files",
       [](BackupManifest& m) {
         for (int i = 0; m.files.size() < 100'001; ++i) m.files.push_back(member("blobs/" + std::to_string(i)));
       },
       "unsupported backup manifest"},
      {"4,096 tables",
       [](BackupManifest& m) {
         // valid_manifest already has "books", so 4095 names are added, t0 to t4094; each is a new
         // key, which the loop needs to end.
         for (int i = 0; m.tables.size() < 4096; ++i) m.tables["t" + std::to_string(i)] = 0;
       },
       ""},
      {"4,097 tables",
       [](BackupManifest& m) {
         for (int i = 0; m.tables.size() < 4097; ++i) m.tables["t" + std::to_string(i)] = 0;
       },
       "unsupported backup manifest"},
      {"format 1", [](BackupManifest& m) { m.format = 1; }, "unsupported backup manifest"},
      {"schemaVersion 0", [](BackupManifest& m) { m.schema_version = 0; }, "unsupported backup manifest"},
      {"a bad member path", [](BackupManifest& m) { m.files.push_back(member("blobs/a:b")); },
       "non-portable archive member path"},
      {"blobs/x with blobs/X",
       [](BackupManifest& m) {
         // The two names differ in letter case alone and would be one file on a file system that
         // ignores case.
         m.files.push_back(member("blobs/x"));
         m.files.push_back(member("blobs/X"));
       },
       "duplicate member or invalid content digest"},
      {"one path twice",
       [](BackupManifest& m) {
         m.files.push_back(member("blobs/x"));
         m.files.push_back(member("blobs/x"));
       },
       "duplicate member or invalid content digest"},
      {"Greek capitals lower-cased beyond ASCII",
       [](BackupManifest& m) {
         // Folding of ASCII letters alone would leave these two different and let the pair pass.
         m.files.push_back(member("blobs/\u03a3\u0391"));  // ΣΑ
         m.files.push_back(member("blobs/\u03c3\u03b1"));  // σα
       },
       "duplicate member or invalid content digest"},
      {"an upper-case sha256", [](BackupManifest& m) { m.files[0].sha256 = std::string(64, 'A'); },
       "duplicate member or invalid content digest"},
      {"a short sha256", [](BackupManifest& m) { m.files[0].sha256.pop_back(); },
       "duplicate member or invalid content digest"},
      {"blobs/x with blobs/X/y",
       [](BackupManifest& m) {
         // One path needs blobs/x to be a file, the other needs a folder of that name once case is
         // ignored.
         m.files.push_back(member("blobs/x"));
         m.files.push_back(member("blobs/X/y"));
       },
       "archive member path overlaps a file"},
      {"sizes totalling 512 GiB",
       [](BackupManifest& m) {
         // The database and key take 4128 bytes and blobs/b one, so the sum is exactly
         // kMaxBackupBytes, the largest total that passes.
         m.files.push_back(member("blobs/a", kMaxBackupBytes - 4096 - 32 - 1));
         m.files.push_back(member("blobs/b", 1));
       },
       ""},
      {"one byte more",
       [](BackupManifest& m) {
         m.files.push_back(member("blobs/a", kMaxBackupBytes - 4096 - 32));
         m.files.push_back(member("blobs/b", 1));
       },
       "backup is too large"},
      {"a total that wraps around",
       [](BackupManifest& m) {
         // A plain 64-bit sum would wrap: 4128 + UINT64_MAX gives 4127, which looks small. The
         // check has to notice this before or while adding.
         m.files.push_back(member("blobs/a", UINT64_MAX));
       },
       "backup is too large"},
      {"no database.sqlite", [](BackupManifest& m) { m.files.erase(m.files.begin()); },
       "backup is missing its database or has an invalid credential key"},
      {"a 31-byte secret.key", [](BackupManifest& m) { m.files[1].byte_size = 31; },
       "backup is missing its database or has an invalid credential key"},
      {"a 33-byte secret.key", [](BackupManifest& m) { m.files[1].byte_size = 33; },
       "backup is missing its database or has an invalid credential key"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change cannot reach the next.
    BackupManifest m = valid_manifest();
    c.change(m);
    EXPECT_EQ(message_of([&] { check_archive_manifest(m); }), c.message) << c.name;
  }
}

TEST(ArchiveManifest, DeclaredMembersComeInByteOrderOfPath) {
  BackupManifest m = valid_manifest();
  // Put in front and out of order, so the order seen below comes from the check and not from the
  // manifest.
  m.files.insert(m.files.begin(), {member("plugins/p/b"), member("blobs/Z"), member("plugins/p/a")});
  std::vector<std::string> order;
  for (const auto& [path, file] : check_archive_manifest(m)) {
    EXPECT_EQ(path, file.path);
    order.push_back(path);
  }
  // The upper-case Z shows that the keys keep the path's own letters, although duplicates are
  // found without regard to case.
  EXPECT_EQ(order, (std::vector<std::string>{"blobs/Z", "database.sqlite", "plugins/p/a", "plugins/p/b", "secret.key"}));
}

}  // namespace
}  // namespace qm::backup
