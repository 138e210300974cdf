// Helpers of the shell tests: an App on a ScriptedHost with a manual clock and the XDG roots in a
// temporary folder, and a reply catcher.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_builder.h"
#include "shell/clock.h"
#include "support/scripted_host.h"
#include "support/temp_dir.h"

namespace qm::shell::testing {

// XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME under `root`; nothing else is set.
PathResolver::EnvLookup xdg_env(const std::filesystem::path& root);

inline constexpr const char* kTestOrigin = "trellis://localhost";

// The end of an application built for a test. Made from the builder before build(); wait() returns once
// the application has ended, wherever its last handle went (a pool task that finishes a call after its
// reply, a detached thread of the application's own), so that nothing of it outlives the test's host, its
// folders or the process's exit. An application that has not ended after a minute fails the test and
// stops the run, since its threads would go on using what the test is about to destroy.
class AppEndWait {
 public:
  explicit AppEndWait(AppBuilder& builder);
  // `host`: the scripted host the application runs on, whose posted tasks (which would never run now,
  // and may hold a handle) are discarded while it waits; null for another host.
  void wait(ScriptedHost* host) const;
  // Whether the application has ended, without waiting.
  bool ended() const;

 private:
  std::shared_future<void> ended_;
};

// An application on a scripted host. Going, it lets go of `app` and waits for the application's end
// before the host goes.
struct TestApp {
  ScriptedHost host;
  ManualClock* clock = nullptr;  // owned by the app
  std::shared_ptr<App> app;
  std::optional<AppEndWait> end;  // set by the helpers that build `app`

  TestApp() = default;
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;
  ~TestApp();
};

// Gives the app a shipped plugins root value of its own, which goes with it: the first use extracts into
// this app's data folder, never into (or from) the folder of an app built before it in the process.
void own_shipped_plugins_root(AppBuilder& builder);

// The program's main window as its configuration names it, for a start that builds it.
inline WindowSpec program_main_window() {
  WindowSpec w;
  w.label = "main";
  w.title = "Quiremark";
  w.url = "index.html";
  return w;
}

// Builds the app from `builder` (already filled by the test) on a scripted host, with its own shipped
// plugins root.
std::unique_ptr<TestApp> make_test_app(AppBuilder builder, const std::filesystem::path& root,
                                       std::vector<WindowSpec> windows = {});

// A responder that stores its reply.
struct ReplyCatcher {
  std::shared_ptr<std::promise<Reply>> promise = std::make_shared<std::promise<Reply>>();
  std::shared_future<Reply> future = promise->get_future().share();
  Responder responder() {
    return Responder([p = promise](Reply r) { p->set_value(std::move(r)); });
  }
  Reply get() const { return future.get(); }
};

InvokeRequest call(std::string cmd, nlohmann::json args = nlohmann::json::object(), std::string window = "main");

// Runs one call through the dispatch table (which must know the name) and waits for its reply.
Reply dispatch(App& app, InvokeRequest r);

// The reply as the page would see it: "ok <json>", "text <text>", "error <code> <message>", or "bytes".
std::string shown(const Reply& r);

// dispatch() of `cmd` with the JSON text `args`, shown.
std::string dispatch_shown(App& app, std::string cmd, std::string_view args = "{}");

}  // namespace qm::shell::testing
