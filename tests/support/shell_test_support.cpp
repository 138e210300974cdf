/*
 * Builds an application on a scripted host, sends it calls and makes sure it has ended before its
 * host goes. make_test_app() registers the end signal and TestApp's destructor waits for it.
 * dispatch() sends a request and blocks for the reply, which shown() turns into text for
 * comparison.
 */
#include "support/shell_test_support.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "app/dispatch_table.h"
#include "plugins/bundled_plugins.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace qm::shell::testing {

PathResolver::EnvLookup xdg_env(const std::filesystem::path& root) {
  // Captures `root` by value because the lookup outlives this call.
  return [root](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return (root / "data").string();
    if (name == "XDG_STATE_HOME") return (root / "state").string();
    if (name == "XDG_CACHE_HOME") return (root / "cache").string();
    if (name == "HOME") return root.string();
    return std::nullopt;
  };
}

AppEndWait::AppEndWait(AppBuilder& builder) {
  // Shared with the callback, so the promise stays alive even if this AppEndWait goes first.
  auto ended = std::make_shared<std::promise<void>>();
  ended_ = ended->get_future().share();
  builder.on_end([ended] { ended->set_value(); });
}

void AppEndWait::wait(ScriptedHost* host) const {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ended_.wait_for(20ms) != std::future_status::ready) {
    // Repeated each round, since tasks may still be posted during the wait.
    if (host != nullptr) host->drop_posted();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the test's application did not end within a minute of its last use";
      std::fprintf(stderr, "the test's application did not end within a minute of its last use\n");
      std::abort();
    }
  }
}

bool AppEndWait::ended() const { return ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TestApp::~TestApp() {
  // Must come before the wait: this handle would itself keep the application from ending.
  app.reset();
  if (end) end->wait(&host);
}

void own_shipped_plugins_root(AppBuilder& builder) { builder.manage<plugins::ShippedPluginsRoot>(); }

std::unique_ptr<TestApp> make_test_app(AppBuilder builder, const std::filesystem::path& root,
                                       std::vector<WindowSpec> windows) {
  auto t = std::make_unique<TestApp>();
  auto clock = std::make_unique<ManualClock>();
  // Keeps a plain pointer for the test before ownership moves to the builder.
  t->clock = clock.get();
  builder.clock(std::move(clock)).env(xdg_env(root)).threads(2, 2);
  own_shipped_plugins_root(builder);
  // Has to precede build(), as it adds its end callback to the builder.
  t->end.emplace(builder);
  t->app = builder.build(ShellConfig{"com.quiremark.app", kTestOrigin, std::move(windows), {}}, t->host);
  return t;
}

InvokeRequest call(std::string cmd, nlohmann::json args, std::string window) {
  InvokeRequest r;
  r.cmd = std::move(cmd);
  r.body = std::move(args);
  r.window = window;
  r.webview = window;
  r.origin = kTestOrigin;
  return r;
}

Reply dispatch(App& app, InvokeRequest r) {
  ReplyCatcher catcher;
  r.responder = catcher.responder();
  EXPECT_TRUE(app::dispatch_ipc_command(app, r)) << r.cmd;
  return catcher.get();
}

std::string shown(const Reply& r) {
  if (const auto* ok = std::get_if<OkJson>(&r)) return "ok " + ok->json;
  if (const auto* t = std::get_if<RejectText>(&r)) return "text " + t->text;
  if (const auto* e = std::get_if<CommandError>(&r)) return "error " + e->code + " " + e->message;
  // What remains is a binary reply, whose content is not shown.
  return "bytes";
}

std::string dispatch_shown(App& app, std::string cmd, std::string_view args) {
  return shown(dispatch(app, call(std::move(cmd), json::parse_json(args))));
}

}  // namespace qm::shell::testing
