// Directory grants on real folders made by the tests: the grant table's limits and expiry, listings page
// by page with their cursors, the entries a listing leaves out, and the files a grant opens (regular
// files only, never the application's own). Time is an instant the test moves.
#include "resources/directory_grants.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "resources/resource_test_support.h"
#include "support/test_support.h"

namespace qm::resources {
namespace {

using testing_support::error_of;
using namespace std::chrono_literals;

// Grants and lookups take their time as an argument, so expiry is tested by adding seconds to this
// instant instead of sleeping.
const Instant kStart = Instant{} + 10h;

// Opening the stream truncates an existing file, so a second call replaces the content rather than
// adding to it.
void touch(const std::filesystem::path& path, std::string_view content = "") { std::ofstream(path) << content; }

// Numbers start at 10000 so that all names have five digits and text order equals numeric order;
// this holds up to 90000 files, where f99999 is the last.
void fill(const std::filesystem::path& dir, std::size_t n) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < n; ++i) touch(dir / ("f" + std::to_string(10000 + i)));
}

class DirectoryGrantsTest : public ::testing::Test {
 protected:
  // The folder to be granted and the application's data directory are siblings, so a grant of one
  // does not contain the other.
  DirectoryGrantsTest() {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(data_dir / "blobs");
    touch(data_dir / "quire-mark.db", "db");
  }

  std::string grant(const std::filesystem::path& path, Instant at = kStart) {
    return grant_directory(table, at, path, data_dir);
  }
  // Runs the whole path of a request: the lookup checks that the grant is alive at the given
  // instant, then the listing uses what it returned. The id is passed on as well, since a cursor
  // belongs to one grant. A query is folder, cursor and limit, in that order.
  DirectoryListingPage list(const std::string& id, DirectoryQuery query = {}, Instant at = kStart) {
    return list_directory_page(lookup_directory_grant(table, at, id), id, query);
  }
  std::vector<std::string> names(const DirectoryListingPage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.entries) out.push_back(e.name);
    return out;
  }

  testing_support::TempDir dir;
  // This initializer and the next read dir, so dir has to be declared before them.
  std::filesystem::path folder = dir.path() / "comics";
  std::filesystem::path data_dir = dir.path() / "data";
  DirectoryGrantTable table;
};

TEST_F(DirectoryGrantsTest, GrantsLiveAnHourAndSixteenAtATime) {
  std::vector<std::string> ids;
  // Grant i is made at second i and so expires at 3600 + i, which lets the checks below expire the
  // first while the second lives.
  for (int i = 0; i < 16; ++i) ids.push_back(grant(folder, kStart + std::chrono::seconds(i)));
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_NE(ids[0], ids[1]);
  // At 20 s none of the sixteen has expired, so the table is full and the new grant is refused; no
  // older grant is pushed out.
  EXPECT_EQ(error_of([&] { grant(folder, kStart + 20s); }),
            CommandError("ui/unavailable", "Temporary resource quota exceeded"));
  release_directory_grant(table, ids[3]);
  // Releasing an unknown id is accepted silently and changes nothing.
  release_directory_grant(table, "never granted");
  const std::string replacement = grant(folder, kStart + 20s);
  EXPECT_EQ(list(replacement).entries.size(), 0u);

  const CommandError gone("fs/not-found", "Resource expired or released");
  // A released grant and an expired one give the same error, so a caller cannot tell them apart.
  EXPECT_EQ(error_of([&] { lookup_directory_grant(table, kStart, ids[3]); }), gone);
  // The first grant is 3600 s old one second before the second one is.
  EXPECT_NO_THROW(lookup_directory_grant(table, kStart + 3599s, ids[0]));
  // The lifetime excludes its end: alive at 3599 s, gone at exactly 3600 s.
  EXPECT_EQ(error_of([&] { lookup_directory_grant(table, kStart + 3600s, ids[0]); }), gone);
  EXPECT_NO_THROW(lookup_directory_grant(table, kStart + 3600s, ids[1]));
  // Sixteen grants, less one released, plus the replacement, less the expired first one, leaves
  // 15.
  EXPECT_EQ(table.grants.size(), 15u) << "the lookup pruned the expired grant";
  // The pruned slot can be used again: this is the sixteenth live grant.
  EXPECT_NO_THROW(grant(folder, kStart + 3600s));
}

TEST_F(DirectoryGrantsTest, WhatCanBeGranted) {
  touch(dir.path() / "plain.txt");
  std::filesystem::create_directory_symlink(folder, dir.path() / "folder-link");
  std::filesystem::create_directories(dir.path() / "real" / "inner");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "via");

  EXPECT_NO_THROW(grant(dir.path() / "via" / "inner")) << "links along the path are followed";
  // A link is refused when it is the last piece of the path, although the same link further up
  // would be followed.
  EXPECT_EQ(error_of([&] { grant(dir.path() / "folder-link"); }),
            CommandError("internal", "Not a directory (os error 20)"));
  EXPECT_EQ(error_of([&] { grant(dir.path() / "plain.txt"); }), CommandError("internal", "Not a directory (os error 20)"));
  EXPECT_EQ(error_of([&] { grant(dir.path() / "missing"); }).code, "fs/not-found");
  const CommandError inside("ui/invalid-target", "Resource path lies inside the application data directory");
  EXPECT_EQ(error_of([&] { grant(data_dir); }), inside);
  EXPECT_EQ(error_of([&] { grant(data_dir / "blobs"); }), inside);
  std::filesystem::create_directory_symlink(data_dir / "blobs", dir.path() / "blob-link");
  // The trailing "." makes the link a step along the path, so it is followed and the opened folder
  // is a real directory. The refusal thus has to rest on where the folder really lies, since the
  // path as written does not mention the data directory.
  EXPECT_EQ(error_of([&] { grant(dir.path() / "blob-link" / "."); }), inside);
  // The one grant is via/inner; the refused attempts took no slot.
  EXPECT_TRUE(table.grants.size() == 1);
}

// The budget applies to the whole folder, not to the page: 5000 entries list and 5001 fail,
// although both queries ask for just 100.
TEST_F(DirectoryGrantsTest, ExactlyTheScanBudget) {
  fill(folder / "full", 5000);
  fill(folder / "over", 5001);
  const std::string id = grant(folder);
  const DirectoryListingPage page = list(id, {"full", std::nullopt, 100});
  EXPECT_EQ(page.entries.size(), 100u);
  EXPECT_EQ(page.entries[0].relative_path, "full/f10000");
  EXPECT_TRUE(page.next_cursor);
  EXPECT_EQ(error_of([&] { list(id, {"over", std::nullopt, 100}); }),
            CommandError("ui/unavailable", "Directory exceeds 5000-entry scan budget"));
  // Entries that would be omitted count toward the budget too.
  std::filesystem::remove(folder / "over" / "f10000");
  // One file out and one link in keeps the total at 5001 with 5000 of them listable. It still
  // fails, so entries are counted before links are left out.
  std::filesystem::create_symlink("f10001", folder / "over" / "link");
  EXPECT_EQ(error_of([&] { list(id, {"over", std::nullopt, 100}); }).code, "ui/unavailable");
}

TEST_F(DirectoryGrantsTest, PagesAndCursors) {
  // With a limit of 50, the pages hold entries 0 to 49, 50 to 99 and 100 to 119.
  fill(folder, 120);
  const std::string id = grant(folder);
  const DirectoryListingPage first = list(id, {std::nullopt, std::nullopt, 50});
  ASSERT_TRUE(first.next_cursor);
  // The number after the last colon is the position of the next page's first entry, so 50 leads to
  // f10050.
  EXPECT_TRUE(first.next_cursor->ends_with(":50"));
  // Prefix "dir1:", a digest of 64 characters, a colon and the two digits of 50 add up to 72.
  EXPECT_EQ(first.next_cursor->size(), 5u + 64 + 1 + 2);
  EXPECT_TRUE(first.next_cursor->starts_with("dir1:"));
  // An empty folder name and an absent one mean the same folder, so the cursor from the first
  // query is good here.
  const DirectoryListingPage second = list(id, {"", first.next_cursor, 50});
  ASSERT_TRUE(second.next_cursor);
  EXPECT_TRUE(second.next_cursor->ends_with(":100"));
  const DirectoryListingPage third = list(id, {std::nullopt, second.next_cursor, 50});
  EXPECT_EQ(first.entries.size(), 50u);
  EXPECT_EQ(second.entries.size(), 50u);
  EXPECT_EQ(third.entries.size(), 20u);
  // The 20 entries reach the end of the listing, so there is no cursor to go on with.
  EXPECT_FALSE(third.next_cursor);
  EXPECT_EQ(first.entries.front().name, "f10000");
  EXPECT_EQ(second.entries.front().name, "f10050");
  EXPECT_EQ(third.entries.back().name, "f10119");
  EXPECT_EQ(first.entries.front(), (DirectoryEntry{"f10000", "f10000", DirectoryEntryKind::file, 0}));
  EXPECT_EQ(list(id).entries.size(), 50u) << "the default limit";

  const std::string digest = first.next_cursor->substr(5, 64);
  const CommandError invalid("ui/invalid-target", "Invalid directory cursor");
  const CommandError changed("ui/superseded", "Directory listing changed; restart from the first page");
  struct Case {
    std::string cursor;
    CommandError expected;
  };
  // With the right prefix and digest, the position must be plain decimal and lie inside the
  // listing: no leading zero, no sign, not 0, and not 120, which is one past the last index of
  // 119. The twenty nines do not fit in 64 bits and must be refused, not wrapped. A wrong prefix
  // or digest is answered as a changed listing instead, which tells the caller to start again.
  const std::vector<Case> cases = {
      {"dir1:" + digest + ":050", invalid},
      {"dir1:" + digest + ":+50", invalid},
      {"dir1:" + digest + ":0", invalid},
      {"dir1:" + digest + ":120", invalid},
      {"dir1:" + digest + ":", invalid},
      {"dir1:" + digest + ":5x", invalid},
      {"dir1:" + digest + ":99999999999999999999", invalid},
      {"dir1:" + digest + ":" + std::string(21, '1'), invalid},  // 91 bytes
      {"dir2:" + digest + ":50", changed},
      {"dir1:" + std::string(64, '0') + ":50", changed},
      {"anything", changed},
      {"", changed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { list(id, {std::nullopt, c.cursor, 50}); }), c.expected) << c.cursor;

  // The same folder under another grant, and under another way of naming it.
  const std::string other = grant(folder);
  // The folder and its entries are the same, yet the cursor fails, so it is tied to the grant that
  // issued it.
  EXPECT_EQ(error_of([&] { list(other, {std::nullopt, first.next_cursor, 50}); }), changed);
  std::filesystem::create_directories(folder / "sub");
  EXPECT_EQ(error_of([&] { list(id, {std::nullopt, first.next_cursor, 50}); }), changed) << "a folder was added";
}

TEST_F(DirectoryGrantsTest, AnyChangeBetweenPagesSupersedesTheCursor) {
  const std::string id = grant(folder);
  int round = 0;
  // A fresh subfolder of 60 files, its first page, the change, and the answer to the second page.
  const auto cursor_after = [&](auto change) {
    const std::string sub = "round" + std::to_string(++round);
    fill(folder / sub, 60);
    const DirectoryListingPage first = list(id, {sub, std::nullopt, 50});
    change(folder / sub);
    return error_of([&] { list(id, {sub, first.next_cursor, 50}); });
  };
  using Path = const std::filesystem::path&;
  const CommandError changed("ui/superseded", "Directory listing changed; restart from the first page");
  // The renamed file was on the page already delivered, so the cursor covers more than the entries
  // still to come.
  EXPECT_EQ(cursor_after([](Path d) { std::filesystem::rename(d / "f10003", d / "renamed"); }), changed);
  // Name, position and entry count stay the same; the file on the second page grows from 0 to 5
  // bytes.
  EXPECT_EQ(cursor_after([](Path d) { touch(d / "f10059", "grown"); }), changed);
  // Carrying on by position alone would lose an entry here: with f10010 gone, index 50 is f10051,
  // and f10050 would appear on neither page.
  EXPECT_EQ(cursor_after([](Path d) { std::filesystem::remove(d / "f10010"); }), changed);
  EXPECT_EQ(cursor_after([](Path d) { touch(d / "new"); }), changed);
  // The control case: it shows that the steps of the helper do not themselves upset a cursor. An
  // error code of "none" means that nothing was thrown.
  EXPECT_EQ(cursor_after([](Path) {}).code, "none") << "nothing changed: the page lists";
}

TEST_F(DirectoryGrantsTest, WhatAListingLeavesOut) {
  std::filesystem::create_directories(folder / "sub");
  touch(folder / "a.txt", "12345");
  // Linux names stop at 255 bytes, so the 256-byte bound is never reached here; the longest name lists.
  touch(folder / std::string(255, 'n'));
  // The byte FF cannot occur in valid UTF-8. Colons and backslashes are refused in relative paths,
  // so names holding them could not be asked for afterwards.
  touch(folder / "bad\xFFname");
  touch(folder / "colon:name");
  touch(folder / "back\\slash");
  std::filesystem::create_symlink("a.txt", folder / "file-link");
  std::filesystem::create_directory_symlink("sub", folder / "dir-link");
  // A pipe is listed like other entries, though opening it through the grant is refused.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const std::string id = grant(folder);
  const DirectoryListingPage page = list(id, {std::nullopt, std::nullopt, 100});
  EXPECT_EQ(names(page), (std::vector<std::string>{"a.txt", std::string(255, 'n'), "pipe", "sub"}));
  EXPECT_EQ(page.entries[0], (DirectoryEntry{"a.txt", "a.txt", DirectoryEntryKind::file, 5}));
  // A folder has no size, which differs from the size 0 of an empty file.
  EXPECT_EQ(page.entries[3], (DirectoryEntry{"sub", "sub", DirectoryEntryKind::directory, std::nullopt}));
  EXPECT_EQ(page.omitted_count, 5u) << "the bad UTF-8, colon and backslash names and the two links";
  EXPECT_FALSE(page.next_cursor);

  const DirectoryListingPage empty = list(id, {"sub", std::nullopt, std::nullopt});
  EXPECT_EQ(empty, (DirectoryListingPage{{}, std::nullopt, 0}));

  // Byte order of UTF-8, a proper prefix first.
  std::filesystem::create_directories(folder / "order");
  // Capital B (42 hex) sorts before a (61), and é, whose first byte is C3, after z (7A). A
  // locale's alphabetical order would differ.
  for (const char* n : {"b", "B", "ab", "a", "é", "z"}) touch(folder / "order" / n);
  EXPECT_EQ(names(list(id, {"order", std::nullopt, std::nullopt})),
            (std::vector<std::string>{"B", "a", "ab", "b", "z", "é"}));
}

// A path of 32 pieces is still accepted as the folder to list, but its children would have 33,
// which is over the bound. They are left out and counted, so the page is empty with two omitted
// rather than an error.
TEST_F(DirectoryGrantsTest, ASubfolderThirtyTwoDeepListsNothing) {
  std::filesystem::path deep = folder;
  std::string relative;
  for (int i = 0; i < 32; ++i) {
    deep /= "d";
    relative += relative.empty() ? "d" : "/d";
  }
  std::filesystem::create_directories(deep);
  touch(deep / "x");
  touch(deep / "y");
  const std::string id = grant(folder);
  const DirectoryListingPage page = list(id, {relative, std::nullopt, std::nullopt});
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.omitted_count, 2u);
  EXPECT_EQ(list(id, {"d/d", std::nullopt, std::nullopt}).entries.at(0).relative_path, "d/d/d");
}

// Several queries carry two mistakes at once, and the error returned shows which check comes
// first: the form of the path, then opening the folder, then the limit.
TEST_F(DirectoryGrantsTest, QueryFailuresInTheirOrder) {
  std::filesystem::create_directories(folder / "sub");
  std::filesystem::create_directory_symlink(dir.path(), folder / "up");
  const std::string id = grant(folder);
  const CommandError limit("ui/invalid-target", "Directory page limit must be 1..100");
  EXPECT_EQ(error_of([&] { list(id, {std::nullopt, std::nullopt, 0}); }), limit);
  EXPECT_EQ(error_of([&] { list(id, {std::nullopt, std::nullopt, 101}); }), limit);
  EXPECT_NO_THROW(list(id, {std::nullopt, std::nullopt, 100}));
  EXPECT_EQ(error_of([&] { list(id, {"missing", std::nullopt, 0}); }).code, "fs/not-found")
      << "the folder is opened before the limit is looked at";
  EXPECT_EQ(error_of([&] { list(id, {"a/../b", std::nullopt, 0}); }),
            CommandError("ui/invalid-target", "Expected a bounded relative directory path"));
  EXPECT_EQ(error_of([&] { list(id, {"up", std::nullopt, std::nullopt}); }),
            CommandError("fs/permission", "a path led outside of the filesystem"));
}

TEST_F(DirectoryGrantsTest, OpeningFiles) {
  std::filesystem::create_directories(folder / "sub");
  touch(folder / "sub" / "page.png", "pixels");
  std::filesystem::create_symlink("sub/page.png", folder / "link-inside");
  // This link has an absolute target and the next one climbs out with "..". Both leave the grant,
  // so the confined open refuses them before the data directory matters.
  std::filesystem::create_symlink(data_dir / "quire-mark.db", folder / "link-to-db");
  std::filesystem::create_symlink("../data/quire-mark.db", folder / "relative-to-db");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const std::string id = grant(folder);
  // The descriptor belongs to the grant in the table, so it is used here without being closed.
  const int root = lookup_directory_grant(table, kStart, id);

  // Links are left out of listings, but one that stays inside the grant can still be opened by
  // name.
  for (const char* path : {"sub/page.png", "link-inside"}) {
    UniqueFd file = open_directory_file(root, path, data_dir);
    EXPECT_EQ(testing::read_rest(file.get()), testing::bytes_of("pixels")) << path;
  }
  const CommandError not_regular("ui/invalid-target", "Directory resource must be a regular file");
  const CommandError outside("fs/permission", "a path led outside of the filesystem");
  const CommandError not_bounded("ui/invalid-target", "Expected a bounded relative directory path");
  const CommandError missing("fs/not-found", "No such file or directory (os error 2)");
  struct Case {
    std::string path;
    CommandError expected;
  };
  // An empty path names the folder itself in a listing but is refused here, because a file is
  // wanted. Device names fail as missing.
  const std::vector<Case> cases = {
      {"sub", not_regular},           {"pipe", not_regular},  // refused without waiting for a writer
      {"link-to-db", outside},        {"relative-to-db", outside},
      {"", not_bounded},              {"a/../b", not_bounded},
      {"./sub/page.png", not_bounded}, {"sub/", not_bounded},
      {"nul", missing},               {"sub/COM1.txt", missing},
      {"aux.log", missing},           {"nothing", missing},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { open_directory_file(root, c.path, data_dir); }), c.expected) << c.path;
}

// The granted folder contains the data directory without lying inside it, so the grant succeeds
// and the check must be made again for each file opened.
TEST_F(DirectoryGrantsTest, FilesOfTheDataDirectoryThroughAWiderGrant) {
  const std::string id = grant(dir.path());
  const int root = lookup_directory_grant(table, kStart, id);
  const CommandError inside("ui/invalid-target", "Resource path lies inside the application data directory");
  EXPECT_EQ(error_of([&] { open_directory_file(root, "data/quire-mark.db", data_dir); }), inside);
  // The target is relative and stays within the grant, so the confined open follows it. The check
  // on the opened file's real location is what refuses it.
  std::filesystem::create_symlink("data/quire-mark.db", dir.path() / "db-link");
  EXPECT_EQ(error_of([&] { open_directory_file(root, "db-link", data_dir); }), inside);
  // A neighbour of the data directory opens normally, so the refusal covers that directory and not
  // the whole grant.
  touch(dir.path() / "mine.txt", "mine");
  EXPECT_NO_THROW(open_directory_file(root, "mine.txt", data_dir));
}

}  // namespace
}  // namespace qm::resources
