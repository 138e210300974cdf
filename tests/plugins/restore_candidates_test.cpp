// The restore review's staged program candidates on real folders: the plugin scheme serves one only while
// a hold has its token (never by its folder's own name, never under a token nobody holds), a moved hold
// keeps it served, and the start-up sweep removes exactly the restore candidates nobody holds, never
// through a link in place of the plugins folder or its ".candidates".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>

#include "plugins/plugin_scheme.h"
#include "plugins/plugin_staging.h"
#include "plugins/restore_candidates.h"
#include "support/temp_dir.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Each test builds folders under its own temporary directory, then changes which tokens are held
// and looks at what the scheme answers or what a sweep leaves. A hold is made from a token alone,
// with no folder, so holds are state shared by the whole process and each must end inside its
// test. The restore token's folder is named ".restore-" plus the token, the manager token's folder
// is the bare token.
constexpr std::string_view kRestoreToken = "0d4e6f1a-2b3c-4d5e-8f60-718293a4b5c6";
constexpr std::string_view kManagerToken = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// The parents come first because an ofstream creates no folders. The stream is a temporary, so the
// file is closed before the function returns and a following request or sweep sees it whole.
void write_candidate_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct CandidateFolders {
  TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  fs::path plugins = dir.path() / "plugins";

  // Both files are on disk before any hold exists, so a 404 for the restore candidate can't come
  // from a missing file.
  CandidateFolders() {
    write_candidate_file(restore_candidate_dir(plugins, kRestoreToken) / "main.js", "restore stage");
    write_candidate_file(plugins / ".candidates" / std::string(kManagerToken) / "main.js", "manager candidate");
  }
  // The callback captures this, which is fine as roots lives only for this one call.
  int status(std::string_view path) const {
    PluginTreeRoots roots;
    roots.plugins_dir = [this]() -> std::optional<fs::path> { return plugins; };
    return respond_plugin_path(path, roots).status;
  }
  // A sorted set, because directory iteration has no fixed order. It lists the top level only and
  // throws when ".candidates" is absent.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(plugins / ".candidates")) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(RestoreCandidates, TheSchemeServesOneOnlyWhileItsTokenIsHeld) {
  CandidateFolders f;
  const std::string by_token = "/__candidate/" + std::string(kRestoreToken) + "/main.js";
  const std::string by_folder = "/__candidate/.restore-" + std::string(kRestoreToken) + "/main.js";
  const std::string by_host_name = "/.candidates/.restore-" + std::string(kRestoreToken) + "/main.js";
  // Only the by-token status changes between stages. The manager candidate answers 200 in each of
  // them without a hold, which also shows that the roots work when the other requests give 404.
  const auto expect = [&](int held_status, std::string_view when) {
    EXPECT_EQ(f.status(by_token), held_status) << when;
    EXPECT_EQ(f.status(by_folder), 404) << when << ": the folder's name is no token";
    EXPECT_EQ(f.status(by_host_name), 404) << when << ": host entries are not reachable by their own names";
    EXPECT_EQ(f.status("/__candidate/" + std::string(kManagerToken) + "/main.js"), 200) << when;
  };
  expect(404, "no hold: a folder an earlier run left");
  {
    RestoreCandidateHold hold{std::string(kRestoreToken)};
    expect(200, "held");
    // The moved-from hold is still alive here, so the token must now belong to the new object
    // alone.
    RestoreCandidateHold moved = std::move(hold);
    expect(200, "the hold moved");
    // Here moved is the empty one. It is destroyed before hold at the end of the block, and
    // neither its end nor this assignment may release the token early.
    hold = std::move(moved);
    expect(200, "moved back");
  }
  expect(404, "let go");
  EXPECT_FALSE(is_restore_candidate_held(kRestoreToken));
}

TEST(RestoreCandidates, TheSweepRemovesOnlyTheRestoreCandidatesNobodyHolds) {
  CandidateFolders f;
  constexpr std::string_view kHeldToken = "3c1e5a7b-9d2f-4e6a-8b0c-2d4f6a8b0c2e";
  write_candidate_file(restore_candidate_dir(f.plugins, kHeldToken) / "lib/util.js", "held stage");
  write_candidate_file(f.plugins / ".candidates" / (".staging-" + std::string(kManagerToken)) / "main.js", "staging");
  // A named object, since a temporary would let go of the token before the sweep below.
  const RestoreCandidateHold hold{std::string(kHeldToken)};

  remove_unheld_restore_candidates(f.plugins);
  // Four folders went in, two from the fixture and two from this test. Only ".restore-" with the
  // unheld token is gone; the staging folder is left although no hold names it.
  EXPECT_EQ(f.names(), (std::set<std::string>{".restore-" + std::string(kHeldToken), ".staging-" + std::string(kManagerToken),
                                              std::string(kManagerToken)}));
  EXPECT_TRUE(fs::exists(restore_candidate_dir(f.plugins, kHeldToken) / "lib/util.js"));
  // Nothing to sweep, or no ".candidates" at all, is no failure.
  EXPECT_NO_THROW(remove_unheld_restore_candidates(f.plugins));
  EXPECT_NO_THROW(remove_unheld_restore_candidates(f.dir.path() / "absent"));
}

TEST(RestoreCandidates, NeitherSweepFollowsALinkInPlaceOfItsFolders) {
  // "elsewhere" holds what the sweeps would take in a folder of their own.
  const auto fill = [](const fs::path& candidates) {
    write_candidate_file(candidates / (".restore-" + std::string(kRestoreToken)) / "main.js", "restore stage");
    write_candidate_file(candidates / (".staging-" + std::string(kManagerToken)) / "main.js", "staging");
  };
  // Each entry builds one layout and returns the real folder holding the files. In the first
  // ".candidates" is the link; in the second plugins is, so the ".candidates" seen through it is a
  // real directory and looking at that level alone would not reveal the link.
  const std::function<fs::path(const fs::path& plugins, const fs::path& elsewhere)> links[] = {
      [&](const fs::path& plugins, const fs::path& elsewhere) {
        fill(elsewhere);
        fs::create_directories(plugins);
        fs::create_directory_symlink(elsewhere, plugins / ".candidates");
        return elsewhere;
      },
      [&](const fs::path& plugins, const fs::path& elsewhere) {
        fill(elsewhere / ".candidates");
        // Only the parent is made, as the link itself takes the name plugins.
        fs::create_directories(plugins.parent_path());
        fs::create_directory_symlink(elsewhere, plugins);
        return elsewhere / ".candidates";
      },
  };
  for (const auto& link : links) {
    TempDir dir;
    const fs::path kept = link(dir.path() / "data" / "plugins", dir.path() / "elsewhere");
    remove_unheld_restore_candidates(dir.path() / "data" / "plugins");
    // The time passed lies an hour ahead of the clock, so the staging folder just written is older
    // than it.
    remove_stale_staging_dirs(dir.path() / "data" / "plugins", std::chrono::system_clock::now() + std::chrono::hours(1));
    // Checked at the real location, so the answer doesn't depend on whether the link still stands.
    EXPECT_TRUE(fs::exists(kept / (".restore-" + std::string(kRestoreToken)) / "main.js")) << kept;
    EXPECT_TRUE(fs::exists(kept / (".staging-" + std::string(kManagerToken)) / "main.js")) << kept;
  }
}

}  // namespace
}  // namespace qm::plugins
