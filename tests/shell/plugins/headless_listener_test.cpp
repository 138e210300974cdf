// A page listener registered over the headless protocol: the listen reply, then for each emit the
// callback line of the listener beside the event line the headless host always wrote.
#include <gtest/gtest.h>

#include <sstream>

#include "shell/app_builder.h"
#include "shell/headless_host.h"
#include "support/shell_test_support.h"
#include "support/trickle_source.h"

namespace qm::shell {
namespace {

TEST(HeadlessListeners, AnEmitReachesTheListenerAsACallbackLine) {
  testing::TempDir dir;
  testing_support::TrickleSource in;
  std::ostringstream out;
  HeadlessHost host{in, out};
  AppBuilder b;
  b.env(testing::xdg_env(dir.path())).threads(1, 1);
  auto app = b.build(ShellConfig{"com.quiremark.app", testing::kTestOrigin, {}, {}}, host);
  host.handle_line(*app, R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"log://log","handler":5}})");
  host.handle_line(*app, R"({"id":2,"cmd":"plugin:event|emit","args":{"event":"log://log","payload":{"level":3}}})");
  std::vector<std::string> lines;
  std::istringstream s(out.str());
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":1,"ok":1})",
                       R"({"callback":5,"webview":"main","argument":{"event":"log://log","id":1,"payload":{"level":3}}})",
                       R"({"event":"log://log","target":null,"payload":{"level":3}})",
                       R"({"id":2,"ok":null})",
                   }));
}

}  // namespace
}  // namespace qm::shell
