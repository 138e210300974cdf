// The exit signals in process: what each signal asks of the application, given the exit that is held
// when it comes, and the actions it replaced coming back when it goes. The signals are real (raised in
// this process while an ExitSignals lives); the application runs on a scripted host.
#include "shell/process_signals.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/exit_steps.h"
#include "core/log.h"
#include "shell/exit_coordination.h"
#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

using testing::TempDir;

// Raises the signal in this process and waits (boundedly) until the handler has written it.
void raise_and_wait(const ExitSignals& signals, int signal_number) {
  ASSERT_EQ(::raise(signal_number), 0);
  pollfd p{signals.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the handler never wrote " << exit_signal_name(signal_number);
}

struct SignalFixture {
  TempDir dir;
  app::ExitSeams seams;
  std::unique_ptr<testing::TestApp> t;

  explicit SignalFixture(bool with_main_window) {
    AppBuilder b;
    b.manage<ExitCoordination>();
    b.on_run_event([this](App& app, RunEvent& e) { app::handle_run_event(app, e, seams); });
    t = testing::make_test_app(std::move(b), dir.path());
    if (with_main_window) t->host.add_window("main");
  }
  ~SignalFixture() {
    // The fallback thread, started with the event, wakes and ends; the app's end waits for it.
    if (exit_events() > 0) {
      t->clock->wait_for_sleepers(1);
      t->clock->advance(std::chrono::seconds(10));
    }
  }
  App& app() { return *t->app; }
  std::size_t exit_events() const {
    std::size_t n = 0;
    for (const auto& e : t->host.events()) n += e.event == kAppExitRequestedEvent;
    return n;
  }
};

TEST(ExitSignals, EachSignalIsAnExitRequestAndOneWhileASignalsExitIsHeldGoesAheadWithItsCode) {
  struct Case {
    std::string what;
    bool main_window;
    std::function<void(SignalFixture&)> before;  // what happens before the first signal
    std::vector<int> signals;
    std::optional<int> stop_code;  // none: the exit is still held
    std::size_t exit_events;
  };
  const std::vector<Case> cases = {
      {"one SIGTERM: held, the page asked", true, {}, {SIGTERM}, std::nullopt, 1},
      {"SIGTERM twice: the second goes ahead with 143", true, {}, {SIGTERM, SIGTERM}, 143, 1},
      {"SIGINT, then SIGHUP: the second's code, 129", true, {}, {SIGINT, SIGHUP}, 129, 1},
      {"SIGHUP, then SIGINT: 130", true, {}, {SIGHUP, SIGINT}, 130, 1},
      // The exit held is the close's: the first signal is one more request without a code, held too.
      {"after a close request: the first signal is held as well, the second goes ahead",
       true,
       [](SignalFixture& f) { f.app().close_requested("main"); },
       {SIGTERM},
       std::nullopt,
       1},
      {"after a close request, SIGTERM twice", true, [](SignalFixture& f) { f.app().close_requested("main"); },
       {SIGTERM, SIGTERM}, 143, 1},
      // Nothing is held once the page confirmed: a signal then is an exit request that goes ahead.
      {"after the page's confirmation",
       true,
       [](SignalFixture& f) {
         f.app().request_exit(std::nullopt);
         confirm_app_exit(f.app());
         f.t->host.drop_posted();  // its exit of code 0, not run here
       },
       {SIGTERM},
       0,
       1},
      {"no window main: the exit goes ahead at once", false, {}, {SIGTERM}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalFixture f(c.main_window);
    ExitSignals signals;
    if (c.before) c.before(f);
    log::Capture capture;
    for (const int s : c.signals) {
      raise_and_wait(signals, s);
      signals.deliver(f.app());
    }
    EXPECT_EQ(f.t->host.stop_code(), c.stop_code);
    EXPECT_EQ(f.exit_events(), c.exit_events);
    // Each signal is logged by its name; the one that goes ahead with its code says so.
    const auto records = capture.records();
    ASSERT_EQ(records.size(), c.signals.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].target, "quire_mark_desktop_lib");
      EXPECT_TRUE(records[i].message.starts_with(std::string(exit_signal_name(c.signals[i])) + " received"))
          << records[i].message;
    }
    if (c.stop_code && *c.stop_code > 128) {
      EXPECT_EQ(records.back().message, std::string(exit_signal_name(c.signals.back())) +
                                            " received while the exit waits for the page: exiting at once with code " +
                                            std::to_string(*c.stop_code));
    }
  }
}

std::atomic<int> g_replaced_handler_calls{0};
void count_replaced_handler_call(int) { ++g_replaced_handler_calls; }

TEST(ExitSignals, TheActionsItReplacedComeBackWhenItGoes) {
  struct sigaction counting {};
  counting.sa_handler = &count_replaced_handler_call;
  sigemptyset(&counting.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, &counting, &before), 0);
  {
    ExitSignals signals;
    EXPECT_THROW(ExitSignals(), std::logic_error);  // one at a time
    raise_and_wait(signals, SIGHUP);
    EXPECT_EQ(signals.take(), std::vector<int>{SIGHUP});
    EXPECT_EQ(signals.take(), std::vector<int>{});
    EXPECT_EQ(g_replaced_handler_calls.load(), 0);
    // Caught and never delivered: dropped with it.
    raise_and_wait(signals, SIGHUP);
  }
  ASSERT_EQ(::raise(SIGHUP), 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_replaced_handler_calls.load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(g_replaced_handler_calls.load(), 1);
  {
    ExitSignals again;
    EXPECT_EQ(again.take(), std::vector<int>{});  // what the first one caught is not this one's
  }
  ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace qm::shell
