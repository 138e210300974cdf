// The log bridge in process: the page's records in the shell's log with their level and target, and the
// shell's records at the page listeners of "log://log", delivered from the main thread.
#include "shell/plugins/log_plugin.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

TEST(LogPlugin, ThePagesRecordsReachTheLog) {
  testing::TempDir dir;
  AppBuilder b;
  b.plugin(FrameworkPlugin{"log", {}, log_plugin_commands()});
  auto t = testing::make_test_app(std::move(b), dir.path());
  log::Capture capture;
  struct Case {
    nlohmann::json args;
    log::Level level;
    const char* target;
    const char* message;
  };
  const Case cases[] = {
      {{{"level", 1}, {"message", "t"}}, log::Level::Trace, "webview", "t"},
      {{{"level", 3}, {"message", "i"}, {"location", "load@app.js:1:2"}}, log::Level::Info, "webview:load@app.js:1:2", "i"},
      {{{"level", 5}, {"message", "e"}, {"keyValues", {{"book", "b1"}, {"page", 3}}}}, log::Level::Error, "webview",
       "e book=b1 page=3"},
  };
  log::set_max_level(log::Level::Trace);
  for (const auto& c : cases) EXPECT_TRUE(ok_json(invoke(*t->app, "plugin:log|log", c.args)).is_null());
  log::set_max_level(log::Level::Info);
  std::vector<log::Record> mine;
  for (const auto& r : capture.records()) {
    if (r.target.starts_with("webview")) mine.push_back(r);
  }
  ASSERT_EQ(mine.size(), std::size(cases));
  for (std::size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].level, cases[i].level);
    EXPECT_EQ(mine[i].target, cases[i].target);
    EXPECT_EQ(mine[i].message, cases[i].message);
  }
  EXPECT_EQ(rejection_text(invoke(*t->app, "plugin:log|log", {{"level", 9}, {"message", "x"}})),
            "invalid args `level` for command `plugin:log|log`: unknown level 9");
}

TEST(LogPlugin, ShellRecordsReachThePageListeners) {
  testing::TempDir dir;
  auto t = testing::make_test_app(AppBuilder{}, dir.path());
  t->host.add_window("main");
  const int sink = install_page_log_forwarding(*t->app);
  // Without a listener nothing is queued for the page.
  log::warn("quire_mark_desktop_lib", "nobody listens");
  EXPECT_EQ(t->host.run_posted(), 0u);
  ok_json(invoke(*t->app, "plugin:event|listen", {{"event", "log://log"}, {"target", {{"kind", "Any"}}}, {"handler", 9}}));
  log::warn("quire_mark_desktop_lib", "shelf \x1b[1mready\x1b[0m");
  log::debug("quire_mark_desktop_lib", "below the configured level");
  log::info("http_client", "a component held at Warn");
  EXPECT_TRUE(t->host.page_callbacks().empty());  // not under the log's lock, but on the main thread
  t->host.run_posted();
  log::remove_sink(sink);
  const auto calls = t->host.page_callbacks();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].callback_id, 9u);
  EXPECT_EQ(nlohmann::json::parse(calls[0].argument)["payload"],
            (nlohmann::json{{"message", "shelf \x1b[1mready\x1b[0m"}, {"level", 4}}));
  EXPECT_NE(calls[0].argument.find(R"("payload":{"message":"shelf \u001b[1mready\u001b[0m","level":4})"), std::string::npos)
      << calls[0].argument;
}

// The page's log sink holds a handle of the application for a moment, under the log's lock, and that
// handle can be the last one. Whatever the end then does — a state that logs as it ends, a pool thread
// that logs while the end waits for it — it runs elsewhere, once the sink is done; before, it ran under
// the lock and waited for itself.
TEST(LogPlugin, TheApplicationsLastHandleLetGoInsideTheSinkEndsItElsewhere) {
  struct LogsAsItEnds {
    ~LogsAsItEnds() { log::info("quire_mark_desktop_lib", "a state ends"); }
  };
  for (const bool pool_logs : {false, true}) {
    SCOPED_TRACE(pool_logs ? "a pool thread logs while the end waits for it" : "a state logs as it ends");
    testing::TempDir dir;
    AppBuilder b;
    if (!pool_logs) b.manage<LogsAsItEnds>();
    auto t = testing::make_test_app(std::move(b), dir.path());
    t->host.add_window("main");
    const int sink = install_page_log_forwarding(*t->app);
    ok_json(invoke(*t->app, "plugin:event|listen", {{"event", "log://log"}, {"target", {{"kind", "Any"}}}, {"handler", 9}}));
    // The sink posts its delivery to the main thread: hold it there until the test has let go.
    std::promise<void> in_sink, test_let_go;
    std::shared_future<void> let_go = test_let_go.get_future().share();
    t->host.on_post([&, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] {
        in_sink.set_value();
        let_go.wait();
      });
    });
    if (pool_logs) {
      t->app->spawn_blocking([let_go] {
        let_go.wait();
        log::info("quire_mark_desktop_lib", "a pool thread logs");
      });
    }
    std::thread logger([] { log::warn("quire_mark_desktop_lib", "the record the page hears"); });
    in_sink.get_future().wait();
    std::weak_ptr<App> weak = t->app;
    t->app.reset();  // the sink's handle is the last one now
    test_let_go.set_value();
    logger.join();
    t.reset();  // waits for the end
    EXPECT_TRUE(weak.expired());
    log::remove_sink(sink);
  }
}

}  // namespace
}  // namespace qm::shell
