// Storing, opening, deleting and paging plugin assets over a real database and data folder: content
// shared by digest, the size limit and an input that changes size while copied, damaged and missing
// content on store and open, the count quota, the busy rule, and the page cut.
#include "plugins/plugin_asset_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plugins/plugin_asset_namespace.h"
#include "support/plugin_asset_test_support.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing::AssetDb;
using testing_support::error_of;

// Reads from the descriptor's current position, without rewinding, until read returns zero or an
// error; an error therefore shows up only as shorter text. The caller keeps ownership of the
// descriptor.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(AssetDb, SharedContentIsOneFileAndOneRowUntilItsLastKeyGoes) {
  // The name keeps its outer spaces when stored, as the next expectation shows.
  const PluginAssetStored one = store("p", "one", "same bytes", std::nullopt, " name ", "image/png");
  EXPECT_EQ(one.asset.name, " name ");
  EXPECT_EQ(one.asset.size, 10u);
  EXPECT_FALSE(one.cleanup_pending);
  const PluginAssetStored two = store("p", "two", "same bytes");
  const std::set<std::string> shared = {content_file("p", "same bytes")};
  EXPECT_EQ(blob_files(), shared);
  EXPECT_EQ(live_keys("p").size(), 1u);

  // The first flag says that the key was deleted, the second that file clean-up is still pending.
  // Here nothing is pending, although the file stays, because "two" still refers to the same
  // content.
  EXPECT_EQ(delete_plugin_asset(conn, data_dir, "p", "one", one.asset.revision), (PluginAssetDeleted{true, false}));
  EXPECT_EQ(blob_files(), shared);
  EXPECT_EQ(delete_plugin_asset(conn, data_dir, "p", "two", two.asset.revision), (PluginAssetDeleted{true, false}));
  EXPECT_TRUE(blob_files_on_disk().empty());
  EXPECT_TRUE(live_keys("p").empty());
}

TEST_F(AssetDb, ReplaceAndConflicts) {
  const std::string r1 = store("p", "k", "first").asset.revision;
  const CommandError conflict = asset_conflict_error();
  // Storing over an existing key needs its current revision; leaving it out is a conflict, not a
  // silent replacement.
  EXPECT_EQ(error_of([&] { store("p", "k", "x"); }), conflict);
  EXPECT_EQ(error_of([&] { store("p", "k", "x", "stale"); }), conflict);
  const std::string r2 = store("p", "k", "second", r1).asset.revision;
  EXPECT_NE(r1, r2);
  // Replacing the content also removes the old file, since no other key used "first".
  EXPECT_EQ(blob_files_on_disk(), std::set<std::string>{content_file("p", "second")});
  // The same bytes again: the file stays, the revision moves.
  const std::string r3 = store("p", "k", "second", r2).asset.revision;
  EXPECT_NE(r2, r3);
  EXPECT_EQ(blob_files(), std::set<std::string>{content_file("p", "second")});
  EXPECT_EQ(error_of([&] { open_plugin_asset(conn, data_dir, "p", "k", r2); }), conflict);
  EXPECT_EQ(error_of([&] { delete_plugin_asset(conn, data_dir, "p", "k", r1); }), conflict);
  // A key that does not exist gives the same conflict as a stale revision, even when the revision
  // passed is a live one of another key. A plain get just returns nothing.
  EXPECT_EQ(error_of([&] { delete_plugin_asset(conn, data_dir, "p", "absent", r3); }), conflict);
  EXPECT_FALSE(get_plugin_asset(conn, "p", "absent"));
}

TEST_F(AssetDb, SizeLimitIsExact) {
  const std::string limit(kMaxAssetBytes, 'z');
  EXPECT_EQ(store("p", "max", limit).asset.size, kMaxAssetBytes);
  // Taken after the largest allowed asset is stored, so the comparison below proves that the
  // refused store, one byte longer, neither added a file nor removed the existing one.
  const auto before = blob_files();
  EXPECT_EQ(error_of([&] { store("p", "over", limit + "z"); }), asset_quota_exceeded_error());
  EXPECT_EQ(blob_files(), before);
}

TEST_F(AssetDb, InputThatChangesSizeWhileCopied) {
  const CommandError changed = CommandError::plugin_invalid_argument("Asset input size changed");
  for (const bool grow : {true, false}) {
    // A pipe reports size 0 and delivers bytes; a file truncated after its size was taken delivers fewer.
    UniqueFd input;
    if (grow) {
      // Four bytes fit in the pipe's buffer, so the write does not block without a reader. The
      // write end must be closed before the store, or the copy would wait for more input instead
      // of reaching the end.
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ASSERT_EQ(::write(fds[1], "more", 4), 4);
      ::close(fds[1]);
      input = UniqueFd(fds[0]);
    } else {
      // Stat says 5 bytes; a descriptor positioned at 2 delivers 3.
      input = input_file("12345");
      ASSERT_EQ(::lseek(input.get(), 2, SEEK_SET), 2);
    }
    // The store takes the descriptor over, which is why each round makes its own. Both directions,
    // 4 bytes against 0 and 3 against 5, must give the same error and leave neither a file nor
    // metadata.
    EXPECT_EQ(error_of([&] { store_plugin_asset(conn, data_dir, "p", "k", std::nullopt, "n", "a/b", std::move(input)); }),
              changed)
        << grow;
    EXPECT_TRUE(blob_files().empty()) << grow;
    EXPECT_FALSE(get_plugin_asset(conn, "p", "k"));
  }
}

TEST_F(AssetDb, DamagedContentOnStoreAndOpen) {
  const std::string rev = store("p", "k", "good bytes").asset.revision;
  const fs::path file = blobs() / content_file("p", "good bytes");
  {
    // The inner scope closes the opened file before it is damaged below. Reading the full text
    // from it also shows that the descriptor is handed over positioned at the start.
    const OpenedPluginAsset opened = open_plugin_asset(conn, data_dir, "p", "k", rev);
    EXPECT_EQ(read_fd(opened.file.get()), "good bytes");
    EXPECT_EQ(opened.asset.key, "k");
  }
  // The replacement is also 10 bytes long, so a size comparison would not notice it; only the
  // content gives it away. A store of the same content under another key meets this file and must
  // refuse to share it.
  write_blob_file(content_file("p", "good bytes"), "evil bytes");
  EXPECT_EQ(error_of([&] { store("p", "k2", "good bytes"); }),
            CommandError::plugin_invalid_argument("Existing immutable asset contents are damaged"));
  EXPECT_EQ(error_of([&] { open_plugin_asset(conn, data_dir, "p", "k", rev); }),
            CommandError::plugin_invalid_argument("Private asset bytes do not match their metadata"));
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(error_of([&] { store("p", "k2", "good bytes"); }),
            CommandError::plugin_invalid_argument("Existing immutable asset is not a regular file"));
  EXPECT_EQ(error_of([&] { open_plugin_asset(conn, data_dir, "p", "k", rev); }), asset_registry_outside_error());
  fs::remove(file);
  fs::create_symlink(dir.path(), file);
  EXPECT_EQ(error_of([&] { open_plugin_asset(conn, data_dir, "p", "k", rev); }), asset_registry_outside_error());
  fs::remove(file);
  EXPECT_EQ(error_of([&] { open_plugin_asset(conn, data_dir, "p", "k", rev); }),
            CommandError::fs_not_found("Private asset bytes are unavailable"));
  // The file is still absent here, yet the error is about the registry, so the row's path is
  // judged before the file is looked for. With the row gone as well, the answer returns to
  // unavailable.
  conn.exec("UPDATE blob_objects SET storage_uri = 'blobs/other'");
  EXPECT_EQ(error_of([&] { open_plugin_asset(conn, data_dir, "p", "k", rev); }), asset_registry_outside_error());
  conn.exec("DELETE FROM blob_objects");
  EXPECT_EQ(error_of([&] { open_plugin_asset(conn, data_dir, "p", "k", rev); }),
            CommandError::fs_not_found("Private asset bytes are unavailable"));
  // Nothing of the refused stores is left behind.
  EXPECT_TRUE(blob_files().empty());
}

TEST_F(AssetDb, CountQuota) {
  // Each key gets different bytes, so none of the 256 assets share content.
  for (int i = 0; i < 256; ++i) store("p", "k" + std::to_string(i), "bytes " + std::to_string(i));
  const std::string rev = get_plugin_asset(conn, "p", "k7")->revision;
  // A full namespace still accepts a replacement, because the count does not grow; a new key would
  // be number 257 and is refused.
  EXPECT_EQ(store("p", "k7", "replaced", rev).asset.size, 8u);
  EXPECT_EQ(error_of([&] { store("p", "new", "new"); }), asset_quota_exceeded_error());
  EXPECT_EQ(plugin_asset_policy(conn, "p").used_assets, 256u);
}

TEST_F(AssetDb, BusyNamespaceRefusesWritesButNotReads) {
  const std::string rev = store("p", "k", "bytes").asset.revision;
  begin_update("p");
  const CommandError busy = asset_namespace_busy_error();
  EXPECT_EQ(error_of([&] { store("p", "k2", "x"); }), busy);
  EXPECT_EQ(error_of([&] { delete_plugin_asset(conn, data_dir, "p", "k", rev); }), busy);
  // The opened asset is a temporary that lives until the whole expression ends, so its descriptor
  // stays open while read_fd uses it.
  EXPECT_EQ(read_fd(open_plugin_asset(conn, data_dir, "p", "k", rev).file.get()), "bytes");
  EXPECT_TRUE(get_plugin_asset(conn, "p", "k"));
}

TEST_F(AssetDb, PagesInByteOrder) {
  // Inserted out of order on purpose of the check: by byte value "B" (0x42) comes before "a"
  // (0x61), and "a:" before "ab" because the colon is 0x3A and "b" is 0x62.
  for (const char* key : {"b", "a", "ab", "B", "a:", "c"}) put_asset_data("p", key, 1);
  const auto keys = [&](const PluginAssetPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.key);
    return out;
  };
  // Requests pass through the checking function first, as page_plugin_assets takes its result
  // rather than raw arguments.
  const auto page = [&](std::optional<std::string> after, std::optional<std::uint64_t> limit) {
    return page_plugin_assets(conn, check_plugin_asset_page_request("p", std::move(after), limit));
  };
  EXPECT_EQ(keys(page(std::nullopt, 3)), (std::vector<std::string>{"B", "a", "a:"}));
  EXPECT_EQ(page(std::nullopt, 3).next_after, "a:");
  EXPECT_EQ(keys(page("a:", 3)), (std::vector<std::string>{"ab", "b", "c"}));
  // The second page is full with three items, but nothing follows it, so there is no cursor. A
  // full page alone does not mean that more remain.
  EXPECT_EQ(page("a:", 3).next_after, std::nullopt);
  // The cursor need not be an existing key: "aa" is only a lower bound, and the page starts at the
  // next greater key, "ab".
  EXPECT_EQ(keys(page("aa", std::nullopt)), (std::vector<std::string>{"ab", "b", "c"}));
  const CommandError bad_limit = CommandError::plugin_invalid_argument("Asset page limit must be 1..100");
  EXPECT_EQ(error_of([&] { check_plugin_asset_page_request("p", std::nullopt, 0); }), bad_limit);
  EXPECT_EQ(error_of([&] { check_plugin_asset_page_request("p", std::nullopt, 101); }), bad_limit);
  EXPECT_EQ(error_of([&] { check_plugin_asset_page_request("p", "a b", 5); }),
            CommandError::plugin_invalid_argument("Invalid asset key"));
  // Without a limit the request gets 50; an explicit 0 is refused rather than read as "use the
  // default".
  EXPECT_EQ(check_plugin_asset_page_request("p", std::nullopt, std::nullopt).limit, 50u);
}

}  // namespace
}  // namespace qm::plugins
