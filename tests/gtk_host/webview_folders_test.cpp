// The folders the window host hands WebKit: a UTF-8 path as it is, one that is not through a link in a
// private folder below the first root that serves, found again by a later run; a root others could empty
// under us and a private folder that is not the user's own are never used.
#include <gtest/gtest.h>

#ifdef QM_HAVE_GTK_HOST

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <tuple>

#include "gtk_host/webview_folders.h"
#include "support/folder_modes.h"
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
    // A umask that narrows even the owner's bits: every folder made is still 0700.
    const testing_support::ScopedUmask narrowing(0277);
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

// Another user's uid for the rows that need a folder of someone else's: only root can give one away.
std::optional<uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? std::optional<uid_t>(nobody->pw_uid) : std::nullopt;
}

// `folder` (made when missing) owned by `owner` with `mode`.
void give(const fs::path& folder, uid_t owner, mode_t mode) {
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

// A row of the tests of who owns what: `prepare` changes the test's folder `dir`, the link root `root` or
// the private folder `folder` below it (another user's uid given as `other`); `served` says whether the
// root still serves after.
struct OwnershipCase {
  const char* rule;
  bool needs_other_user;
  std::function<void(const fs::path& dir, const fs::path& root, const fs::path& folder, uid_t other)> prepare;
  bool served;
};

// Whether the row must be left out here, for want of another user to give a folder to (said on the output).
bool left_out(const OwnershipCase& c, const std::optional<uid_t>& other) {
  if (!c.needs_other_user || other) return false;
  std::cout << "skipped (needs root, to give a folder to another user): " << c.rule << "\n";
  return true;
}

// The links go below the first root that serves: one that is no absolute UTF-8 path of a folder, one in
// which others could rename the private folder away, or one whose private folder is not the user's own is
// passed over for the next; when none serves, the refusal names each root.
TEST(WebviewFolders, TheLinksGoBelowTheFirstRootThatServes) {
  const std::optional<uid_t> other = other_user();
  using P = const fs::path&;
  const OwnershipCase cases[] = {
      {"the first root serves", false, [](P, P, P, uid_t) {}, true},
      {"its private folder open to others: the next root", false,
       [](P, P, P folder, uid_t) { give(folder, ::geteuid(), 0755); }, false},
      {"its private folder a link: the next root", false,
       [](P dir, P, P folder, uid_t) {
         give(dir / "planted", ::geteuid(), 0700);
         fs::create_directory_symlink(dir / "planted", folder);
       },
       false},
      {"the user's own root, writable by all", false, [](P, P root, P, uid_t) { give(root, ::geteuid(), 0777); },
       true},
      {"another user's root that others may write: the next root", true,
       [](P, P root, P, uid_t o) { give(root, o, 0777); }, false},
      {"another user's root that others may write but is sticky, as /tmp", true,
       [](P, P root, P, uid_t o) { give(root, o, 01777); }, true},
      {"another user's root that only its owner may write", true, [](P, P root, P, uid_t o) { give(root, o, 0755); },
       true},
  };
  for (const OwnershipCase& c : cases) {
    SCOPED_TRACE(c.rule);
    if (left_out(c, other)) continue;
    shell::testing::TempDir dir;
    const fs::path first = dir.path() / "run";
    const fs::path next = dir.path() / "tmp";
    fs::create_directories(first);
    fs::create_directories(next);
    const fs::path data = dir.path() / "d\xff";
    const fs::path cache = dir.path() / "c";
    c.prepare(dir.path(), first, first / webview_link_folder_name(data, cache), other.value_or(0));
    WebviewFolders given;
    try {
      given = webview_folders(data, cache, {"relative", dir.path() / "missing", dir.path() / "run\xff", first, next});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(fs::path(given.data).parent_path().parent_path(), c.served ? first : next);
    EXPECT_EQ(fs::read_symlink(given.data), data);
  }

  shell::testing::TempDir dir;
  const fs::path bad_root = dir.path() / "run\xff";
  fs::create_directories(bad_root);
  try {
    webview_folders(dir.path() / "d\xff", dir.path() / "c", {bad_root, "relative"});
    ADD_FAILURE() << "no root serves, yet links were made";
  } catch (const std::exception& e) {
    const std::string why = e.what();
    EXPECT_NE(why.find("its path is not UTF-8"), std::string::npos) << why;
    EXPECT_NE(why.find("relative: not an absolute path"), std::string::npos) << why;
  }
}

// A link that leads elsewhere (a folder moved, an older run's) is put right; a private folder that someone
// else could enter or replace is refused, and so are a link in its place and one of another user's.
TEST(WebviewFolders, OnlyTheUsersOwnPrivateFolderIsUsed) {
  const std::optional<uid_t> other = other_user();
  using P = const fs::path&;
  const OwnershipCase cases[] = {
      {"a link of its that leads elsewhere is put right", false,
       [](P dir, P, P folder, uid_t) {
         fs::remove(folder / "data");
         fs::create_directory_symlink(dir / "elsewhere", folder / "data");
       },
       true},
      {"the folder open to its group", false, [](P, P, P folder, uid_t) { give(folder, ::geteuid(), 0750); }, false},
      {"a link in its place", false,
       [](P dir, P, P folder, uid_t) {
         fs::remove_all(folder);
         give(dir / "planted", ::geteuid(), 0700);
         fs::create_directory_symlink(dir / "planted", folder);
       },
       false},
      {"the folder another user's", true, [](P, P, P folder, uid_t o) { give(folder, o, 0700); }, false},
  };
  for (const OwnershipCase& c : cases) {
    SCOPED_TRACE(c.rule);
    if (left_out(c, other)) continue;
    shell::testing::TempDir dir;
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(runtime);
    const fs::path data = dir.path() / "d\xff";
    const fs::path cache = dir.path() / "c";
    const fs::path folder = fs::path(webview_folders(data, cache, {runtime}).data).parent_path();
    c.prepare(dir.path(), runtime, folder, other.value_or(0));
    if (c.served) {
      EXPECT_EQ(fs::read_symlink(webview_folders(data, cache, {runtime}).data), data);
    } else {
      EXPECT_THROW(webview_folders(data, cache, {runtime}), std::exception);
    }
  }
}

}  // namespace
}  // namespace qm::gtk_host

#endif  // QM_HAVE_GTK_HOST
