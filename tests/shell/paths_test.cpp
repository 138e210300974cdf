// The path roots of the application: the XDG variables, each joined with the identifier.
#include "shell/paths.h"

#include <gtest/gtest.h>

#include <map>

namespace qm::shell {
namespace {

TEST(Paths, XdgRootsWithTheIdentifier) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  const PathResolver set("com.quiremark.app",
                         env({{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CACHE_HOME", "/c"}}));
  EXPECT_EQ(set.app_data_dir(), "/d/com.quiremark.app");
  EXPECT_EQ(set.app_local_data_dir(), "/d/com.quiremark.app");
  EXPECT_EQ(set.app_log_dir(), "/s/com.quiremark.app/logs");
  EXPECT_EQ(set.app_cache_dir(), "/c/com.quiremark.app");

  // Unset or relative variables fall back to the home directory.
  const PathResolver home("com.quiremark.app", env({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}));
  EXPECT_EQ(home.app_data_dir(), "/h/.local/share/com.quiremark.app");
  EXPECT_EQ(home.app_log_dir(), "/h/.local/state/com.quiremark.app/logs");
  EXPECT_EQ(home.app_cache_dir(), "/h/.cache/com.quiremark.app");
}

}  // namespace
}  // namespace qm::shell
