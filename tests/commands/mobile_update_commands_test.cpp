// The desktop answers of the mobile updater commands, through the dispatch function.
#include "commands/mobile_update_commands.h"

#include <gtest/gtest.h>

#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using shell::testing::call;
using shell::testing::make_test_app;
using shell::testing::ReplyCatcher;
using testing_support::TempDir;

using shell::testing::dispatch;

TEST(MobileUpdate, CheckFindsNothingAndInstallRefuses) {
  TempDir dir;
  shell::AppBuilder b;
  // Both commands need this state to be managed; the next test shows the rejection they give
  // without it.
  b.manage<AndroidUpdateState>();
  auto t = make_test_app(std::move(b), dir.path());
  // Repeated so that a check which left something behind for the next one would show.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<shell::OkJson>(dispatch(*t->app, call("android_update_check"))).json, "null");
  }
  // An undeclared argument does not change the refusal.
  const shell::Reply install = dispatch(*t->app, call("android_update_install", {{"ignored", 1}}));
  EXPECT_EQ(std::get<shell::RejectText>(install).text, "Android updates are unavailable on this platform");
  // Nothing fills the state on the desktop.
  EXPECT_FALSE(t->app->state<AndroidUpdateState>().pending.has_value());
}

TEST(MobileUpdate, WithoutItsStateTheCallIsRejected) {
  TempDir dir;
  auto t = make_test_app(shell::AppBuilder(), dir.path());
  for (std::string cmd : {"android_update_check", "android_update_install"}) {
    const shell::Reply r = dispatch(*t->app, call(cmd));
    // The text names the missing state and the command. The install gives it too, in place of its
    // platform refusal, so the state is looked up first.
    EXPECT_EQ(std::get<shell::RejectText>(r).text, shell::state_not_managed_text("state", cmd));
  }
}

}  // namespace
}  // namespace qm::commands
