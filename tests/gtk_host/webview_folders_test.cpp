// The folders the window host hands WebKit: a UTF-8 path as it is, one that is not through a link in a
// private folder below the first usable root, found again by a later run; a private folder that is not
// the user's own is never used.
#include <gtest/gtest.h>

#ifdef QM_HAVE_GTK_HOST

#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include "gtk_host/webview_folders.h"
#include "support/temp_dir.h"

namespace qm::gtk_host {
namespace {

namespace fs = std::filesystem;

// The one private folder below `root`; empty when there is none.
fs::path private_folder(const fs::path& root) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("quiremark-webview-")) found = entry.path();
  }
  return found;
}

TEST(WebviewFolders, AFolderWhosePathIsNotUtf8IsReachedThroughALink) {
  struct Case {
    const char* rule;
    bool data_bad;
    bool cache_bad;
  };
  const Case cases[] = {
      {"both UTF-8: given as they are, nothing made", false, false},
      {"the data folder not UTF-8", true, false},
      {"the cache not UTF-8", false, true},
      {"neither", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    shell::testing::TempDir dir;
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(runtime);
    const fs::path data = dir.path() / (c.data_bad ? "d\xff" : "d") / "webview";
    const fs::path cache = dir.path() / (c.cache_bad ? "c\xfe" : "c") / "webview";
    const WebviewFolders given = webview_folders(data, cache, {runtime});
    const fs::path folder = private_folder(runtime);
    EXPECT_EQ(folder.empty(), !c.data_bad && !c.cache_bad);
    for (const auto& [bad, real, path, name] :
         {std::tuple{c.data_bad, data, given.data, "data"}, std::tuple{c.cache_bad, cache, given.cache, "cache"}}) {
      if (!bad) {
        EXPECT_EQ(path, real.native()) << name;
        continue;
      }
      EXPECT_EQ(path, (folder / name).native());
      EXPECT_EQ(fs::read_symlink(path), real) << name;
      // The real folder is made for WebKit, the user's alone.
      struct stat info {};
      ASSERT_EQ(::stat(real.c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
    }
    if (folder.empty()) continue;
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // A later run over the same folders finds the same links; one over other folders has links of its own.
    const WebviewFolders again = webview_folders(data, cache, {runtime});
    EXPECT_EQ(again.data, given.data);
    EXPECT_EQ(again.cache, given.cache);
    const WebviewFolders other = webview_folders(dir.path() / "other\xff", cache, {runtime});
    EXPECT_NE(fs::path(other.data).parent_path(), folder);
  }
}

TEST(WebviewFolders, TheLinkRootIsTheFirstThatIsUsable) {
  shell::testing::TempDir dir;
  const fs::path bad_root = dir.path() / "run\xff";
  const fs::path good_root = dir.path() / "tmp";
  fs::create_directories(bad_root);
  fs::create_directories(good_root);
  const fs::path data = dir.path() / "d\xff";
  const WebviewFolders given =
      webview_folders(data, dir.path() / "c", {"relative", dir.path() / "missing", bad_root, good_root});
  EXPECT_EQ(fs::path(given.data).parent_path().parent_path(), good_root);
  EXPECT_EQ(fs::read_symlink(given.data), data);
  EXPECT_THROW(webview_folders(data, dir.path() / "c", {bad_root, "relative"}), std::exception);
}

// A link that leads elsewhere (a folder moved, an older run's) is put right; a private folder that someone
// else could enter or replace is refused, and so is a link in its place.
TEST(WebviewFolders, OnlyTheUsersOwnPrivateFolderIsUsed) {
  shell::testing::TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  const fs::path data = dir.path() / "d\xff";
  const fs::path cache = dir.path() / "c";
  const fs::path folder = fs::path(webview_folders(data, cache, {runtime}).data).parent_path();

  fs::remove(folder / "data");
  fs::create_directory_symlink(dir.path() / "elsewhere", folder / "data");
  EXPECT_EQ(fs::read_symlink(webview_folders(data, cache, {runtime}).data), data);

  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_THROW(webview_folders(data, cache, {runtime}), std::exception);

  fs::remove_all(folder);
  fs::create_directory(dir.path() / "planted");
  fs::permissions(dir.path() / "planted", fs::perms::owner_all);
  fs::create_directory_symlink(dir.path() / "planted", folder);
  EXPECT_THROW(webview_folders(data, cache, {runtime}), std::exception);
}

}  // namespace
}  // namespace qm::gtk_host

#endif  // QM_HAVE_GTK_HOST
