// The deep-link plugin in process: the current links as the page receives them, byte for byte — null before
// any arrived, the first launch's link, and the links of a later launch's event.
#include "shell/plugins/deep_link_plugin.h"

#include <gtest/gtest.h>

#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using testing::invoke;

std::string current_text(App& app) { return std::get<OkJson>(invoke(app, "plugin:deep-link|get_current")).json; }

TEST(DeepLinkPlugin, TheCurrentLinksAsTheirText) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "none");
  std::filesystem::create_directories(dir.path() / "first");
  AppBuilder none;
  none.plugin(deep_link_plugin({"--headless"}));
  auto without = testing::make_authorised_app(std::move(none), dir.path() / "none");
  EXPECT_EQ(current_text(*without->app), "null");

  AppBuilder first;
  first.plugin(deep_link_plugin({"--headless", "quiremark://open/\"b1\""}));
  auto t = testing::make_authorised_app(std::move(first), dir.path() / "first");
  EXPECT_EQ(current_text(*t->app), R"(["quiremark://open/\"b1\""])");
  t->app->emit(kDeepLinkEvent, OkJson{R"(["quiremark://open/b2","quiremark://open/ü"])"});
  EXPECT_EQ(current_text(*t->app), R"(["quiremark://open/b2","quiremark://open/ü"])");
}

}  // namespace
}  // namespace qm::shell
