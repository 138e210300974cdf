// A restore reviewed through `quiremark --headless` while the page maximises, resizes or moves its
// window: the window's placement row is part of the library the plan digests, so its debounced save
// waits until the restore's task ends and the apply still goes through; the placement is saved once the
// task has ended, and at once when the program exits with the plan still parked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_peer.h"
#include "support/restore_road_test_support.h"
#include "support/temp_dir.h"

namespace qm::commands::restore_window {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::HeadlessPeer;
using shell::testing::RestoreRoad;
using testing_support::TempDir;

const shell::testing::ExportedReaderLibrary& exported_library() {
  static const shell::testing::ExportedReaderLibrary library(0, 0);
  return library;
}

// Long enough for a debounced placement save to come due: it writes 400 to 800 ms after the change.
constexpr auto kSaveWouldBeDue = std::chrono::milliseconds(1500);

// The saved placement of the data folder; null when none is saved.
Json saved_placement(const fs::path& data) {
  const auto lines = shell::testing::sqlite3_sorted_lines(
      data / "quire-mark.db", "SELECT value_json FROM app_kv WHERE key = 'device:main-window-placement'");
  return lines.size() == 1 ? Json::parse(lines[0]) : Json();
}

// The flags of the saved placement, once they are `maximized` and `fullscreen` (up to 30 s).
void expect_saved_flags(const fs::path& data, bool maximized, bool fullscreen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Json saved;
  for (;;) {
    saved = saved_placement(data);
    if (saved.is_object() && saved["maximized"] == maximized && saved["fullscreen"] == fullscreen) return;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the saved placement is " << saved.dump();
}

// What the page does to its window while the restore waits for its apply: window commands, each
// followed by the time a debounced save needs to come due.
struct WindowChange {
  const char* rule;
  std::vector<std::pair<std::string, Json>> calls;
  bool maximized;  // the flags of the placement once the task has ended
  bool fullscreen;
};

const Json kMain = {{"label", "main"}};

const WindowChange kChanges[] = {
    {"maximised from the title bar", {{"plugin:window|toggle_maximize", kMain}}, true, false},
    {"resized to fill the screen", {{"plugin:window|set_fullscreen", {{"label", "main"}, {"value", true}}}}, false, true},
    {"maximised, then moved and resized back to its frame",
     {{"plugin:window|toggle_maximize", kMain}, {"plugin:window|toggle_maximize", kMain}}, false, false},
};

void change_window(HeadlessPeer& host, const WindowChange& change) {
  for (const auto& [cmd, args] : change.calls) {
    const Json reply = host.call(cmd, args);
    EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply;
    std::this_thread::sleep_for(kSaveWouldBeDue);
  }
}

// A restore of the archive onto an empty data folder, planned and reviewed up to its apply.
struct ReviewedRestore {
  TempDir root;
  fs::path data = shell::testing::peer_data_dir(root.path());
  std::unique_ptr<HeadlessPeer> host = std::make_unique<HeadlessPeer>(root.path());
  RestoreRoad road{*host};

  ReviewedRestore() { road.prepare(exported_library().archive); }
};

TEST(BackupRestoreWindow, AWindowChangedDuringTheReviewKeepsThePlanValid) {
  exported_library();
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (const WindowChange& change : kChanges) {
    SCOPED_TRACE(change.rule);
    ReviewedRestore scene;
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    change_window(*scene.host, change);
    const Json applied = scene.host->call("backup_import_apply", scene.road.apply_args());
    ASSERT_TRUE(applied.contains("ok")) << applied;
    // The task has ended: the window's placement is saved as it is now.
    expect_saved_flags(scene.data, change.maximized, change.fullscreen);
  }
}

TEST(BackupRestoreWindow, AnExitWithThePlanParkedSavesThePlacementAtOnce) {
  exported_library();
  ASSERT_FALSE(::testing::Test::HasFailure());
  ReviewedRestore scene;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  change_window(*scene.host, kChanges[0]);
  // The plan is parked: the maximised window has not been saved.
  EXPECT_EQ(saved_placement(scene.data)["maximized"], false);
  // The end of the input is the page's exit request.
  scene.host.reset();
  expect_saved_flags(scene.data, true, false);
}

}  // namespace
}  // namespace qm::commands::restore_window
