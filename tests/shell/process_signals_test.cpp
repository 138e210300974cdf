// The exit signals in process: what each signal asks of the application, given the exit that is held
// when it comes and whether anybody is left to ask, and the thread's mask coming back when it goes, with
// a signal ignored when it began left ignored. The signals are real (raised in this thread while an
// ExitSignals lives); the application runs on a scripted host.
#include "shell/process_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "app/exit_steps.h"
#include "core/log.h"
#include "shell/exit_coordination.h"
#include "support/shell_test_support.h"
#include "support/test_support.h"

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
  constexpr std::size_t kPageThere = SIZE_MAX;
  struct Case {
    std::string what;
    bool main_window;
    std::function<void(SignalFixture&)> before;  // what happens before the first signal
    std::vector<int> signals;
    std::optional<int> stop_code;  // none: the exit is still held
    std::size_t exit_events;
    std::string last_log;                     // the log's record of the last signal
    std::size_t nobody_to_ask_from = kPageThere;  // the signals from this one on find the peer gone
    bool together = false;  // all raised before they are taken (listed in the kernel's order, by number)
  };
  const std::string asking = " received: asking the application to exit";
  const std::string stays_held = " received while the exit waits for the page: the exit stays held";
  const std::string at_once = " received while the exit waits for the page: exiting at once with code ";
  const std::string nobody = " received with nobody left to ask: exiting at once";
  const std::vector<Case> cases = {
      {"one SIGTERM: held, the page asked", true, {}, {SIGTERM}, std::nullopt, 1, "SIGTERM" + asking},
      {"SIGTERM twice: the second goes ahead with 143", true, {}, {SIGTERM, SIGTERM}, 143, 1,
       "SIGTERM" + at_once + "143"},
      {"SIGINT twice: 130", true, {}, {SIGINT, SIGINT}, 130, 1, "SIGINT" + at_once + "130"},
      // A logout's pair (SIGTERM, then SIGHUP at once) still waits for the page; a later SIGTERM does not.
      {"SIGTERM, then SIGHUP: still held", true, {}, {SIGTERM, SIGHUP}, std::nullopt, 1, "SIGHUP" + stays_held},
      {"SIGINT, then SIGHUP: still held", true, {}, {SIGINT, SIGHUP}, std::nullopt, 1, "SIGHUP" + stays_held},
      {"SIGTERM, SIGHUP, then SIGTERM: 143", true, {}, {SIGTERM, SIGHUP, SIGTERM}, 143, 1, "SIGTERM" + at_once + "143"},
      // Taken together, they came before the exit was held: one request, still held.
      {"a logout's SIGTERM and SIGHUP taken together", true, {}, {SIGHUP, SIGTERM}, std::nullopt, 1, "SIGTERM" + asking,
       kPageThere, true},
      {"SIGINT and SIGTERM taken together", true, {}, {SIGINT, SIGTERM}, std::nullopt, 1, "SIGTERM" + asking,
       kPageThere, true},
      {"SIGHUP first is an exit request, and SIGINT after it goes ahead with 130", true, {}, {SIGHUP, SIGINT}, 130, 1,
       "SIGINT" + at_once + "130"},
      // The exit held is the close's: the first signal is one more request without a code, held too.
      {"after a close request: the first signal is held as well", true,
       [](SignalFixture& f) { f.app().close_requested("main"); }, {SIGTERM}, std::nullopt, 1, "SIGTERM" + asking},
      {"after a close request, SIGHUP first: held as well", true,
       [](SignalFixture& f) { f.app().close_requested("main"); }, {SIGHUP}, std::nullopt, 1, "SIGHUP" + asking},
      {"after a close request, SIGTERM twice", true, [](SignalFixture& f) { f.app().close_requested("main"); },
       {SIGTERM, SIGTERM}, 143, 1, "SIGTERM" + at_once + "143"},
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
       1,
       "SIGTERM" + asking},
      {"no window main: the exit goes ahead at once", false, {}, {SIGTERM}, 0, 0, "SIGTERM" + asking},
      // The peer is gone: there is no page to ask, and the exit goes ahead at once with 0.
      {"nobody to ask: SIGTERM goes ahead with 0", true, {}, {SIGTERM}, 0, 0, "SIGTERM" + nobody, 0},
      {"nobody to ask: SIGHUP goes ahead with 0", true, {}, {SIGHUP}, 0, 0, "SIGHUP" + nobody, 0},
      {"held, then the peer gone: SIGHUP goes ahead with 0", true, {}, {SIGTERM, SIGHUP}, 0, 1, "SIGHUP" + nobody, 1},
      {"held, then the peer gone: SIGTERM still goes ahead with 143", true, {}, {SIGTERM, SIGTERM}, 143, 1,
       "SIGTERM" + at_once + "143", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalFixture f(c.main_window);
    ExitSignals signals;
    if (c.before) c.before(f);
    log::Capture capture;
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      raise_and_wait(signals, c.signals[i]);
      if (!c.together || i + 1 == c.signals.size()) signals.deliver(f.app(), i >= c.nobody_to_ask_from);
    }
    EXPECT_EQ(f.t->host.stop_code(), c.stop_code);
    EXPECT_EQ(f.exit_events(), c.exit_events);
    // Each signal is logged by its name.
    const auto records = capture.records();
    ASSERT_EQ(records.size(), c.signals.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].target, "quire_mark_desktop_lib");
      EXPECT_TRUE(records[i].message.starts_with(std::string(exit_signal_name(c.signals[i])) + " received"))
          << records[i].message;
    }
    EXPECT_EQ(records.back().message, c.last_log);
  }
}

std::atomic<int> g_replaced_handler_calls{0};
void count_replaced_handler_call(int) { ++g_replaced_handler_calls; }

// While an ExitSignals lives it reads the exit signals that have an action of their own, and the thread's
// mask is given back when it goes. A signal ignored when it began (nohup's SIGHUP, a background job's
// SIGINT) is not taken over: it stays ignored.
TEST(ExitSignals, WhatItHeldComesBackWhenItGoesAndASignalIgnoredWhenItBeganStaysIgnored) {
  struct Case {
    int signal_number;
    bool ignored;  // ignored before the ExitSignals; otherwise a counting handler
  };
  const Case cases[] = {{SIGHUP, false}, {SIGHUP, true}, {SIGINT, true}, {SIGTERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(exit_signal_name(c.signal_number)) + (c.ignored ? " ignored" : " handled"));
    g_replaced_handler_calls = 0;
    struct sigaction before_action {};
    before_action.sa_handler = c.ignored ? SIG_IGN : &count_replaced_handler_call;
    sigemptyset(&before_action.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(c.signal_number, &before_action, &saved), 0);
    sigset_t mask_before;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
    {
      ExitSignals signals;
      EXPECT_THROW(ExitSignals(), std::logic_error);  // one at a time
      if (c.ignored) {
        ASSERT_EQ(::raise(c.signal_number), 0);
        EXPECT_EQ(signals.take(), std::vector<int>{});
      } else {
        raise_and_wait(signals, c.signal_number);
        EXPECT_EQ(signals.take(), std::vector<int>{c.signal_number});
        EXPECT_EQ(signals.take(), std::vector<int>{});
        // Read and never delivered: dropped with it, not handed to the handler as the mask comes back.
        raise_and_wait(signals, c.signal_number);
      }
      EXPECT_EQ(g_replaced_handler_calls.load(), 0);
    }
    sigset_t mask_after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
    EXPECT_EQ(sigismember(&mask_after, c.signal_number), sigismember(&mask_before, c.signal_number));
    struct sigaction now {};
    ASSERT_EQ(::sigaction(c.signal_number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, before_action.sa_handler);
    if (!c.ignored) {
      ASSERT_EQ(::raise(c.signal_number), 0);
      testing_support::eventually([] { return g_replaced_handler_calls.load() != 0; }, std::chrono::seconds(30));
      EXPECT_EQ(g_replaced_handler_calls.load(), 1);
      ExitSignals again;
      EXPECT_EQ(again.take(), std::vector<int>{});  // what the first one read is not this one's
    }
    ::sigaction(c.signal_number, &saved, nullptr);
  }
}

}  // namespace
}  // namespace qm::shell
