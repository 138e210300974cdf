// The shipped plugins root as the commands reach it from applications built one after another in one
// process, each on a data folder that goes with it: every one extracts into its own folder, and one
// built after another has gone (its folder with it) never reaches the removed folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "commands/plugin_protocol.h"
#include "plugins/shipped_plugins_root.h"
#include "support/storage_test_app.h"

namespace qm::shell::testing {
namespace {

namespace fs = std::filesystem;

TEST(ShippedPluginsRootOfEachApp, AnAppBuiltAfterAnotherHasGoneExtractsIntoItsOwnFolder) {
  std::optional<fs::path> gone;
  {
    StorageTestApp first;
    gone = commands::shipped_plugins_root(first.app);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, first.app.paths().app_data_dir() / "bundled-plugins");
    EXPECT_TRUE(plugins::is_shipped_plugin(*gone, "dictionary"));
    // Asked again, the app answers the value it computed.
    EXPECT_EQ(&commands::shipped_plugins_root(first.app), &commands::shipped_plugins_root(first.app));
  }
  ASSERT_FALSE(fs::exists(*gone));

  StorageTestApp second;
  const fs::path root = commands::shipped_plugins_dir(second.app);
  EXPECT_EQ(root, second.app.paths().app_data_dir() / "bundled-plugins");
  EXPECT_NE(root, *gone);
  EXPECT_TRUE(plugins::is_shipped_plugin(root, "dictionary"));
  EXPECT_TRUE(plugins::is_shipped_plugin(root, "tts"));
}

}  // namespace
}  // namespace qm::shell::testing
