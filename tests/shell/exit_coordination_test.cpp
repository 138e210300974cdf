// Exit coordination: the held exit and its one event and one fallback, the confirmation, the fallback on
// the manual clock, and the requests that go ahead at once.
#include "shell/exit_coordination.h"

#include <gtest/gtest.h>

#include "app/exit_steps.h"
#include "core/log.h"
#include "app/dispatch_table.h"
#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

using testing::make_test_app;
using testing::TempDir;

// An application with the real run-event handling, whose outside effects are replaced by seams.
// The callbacks keep the fixture's address, so it must stay where it was built. The application is
// declared last and so destroyed first, while the seams and the directory it uses still exist.
struct ExitFixture {
  TempDir dir;
  int placement_saves = 0;
  app::ExitSeams seams;
  std::unique_ptr<testing::TestApp> t;

  explicit ExitFixture(bool with_main_window = true) {
    // Counts exit requests alone, whether they are held or go ahead, since the placement is saved
    // for both.
    seams.save_main_window_placement_on_exit = [this](App&, const RunEvent& e) {
      if (e.kind == RunEvent::Kind::ExitRequested) ++placement_saves;
    };
    AppBuilder b;
    b.manage<ExitCoordination>();
    // The seams are passed by reference at each event, so a test may replace one after the fixture
    // is built.
    b.on_run_event([this](App& app, RunEvent& e) { app::handle_run_event(app, e, seams); });
    t = make_test_app(std::move(b), dir.path());
    if (with_main_window) t->host.add_window("main");
  }
  App& app() { return *t->app; }
  // An exit request as the platform delivers it; true when it went ahead.
  bool request(std::optional<int> code) {
    // Comparing the count before and after tells a held request from one that went ahead, even
    // when the host was stopped earlier.
    const std::size_t before = t->host.stops();
    app().request_exit(code);
    return t->host.stops() > before;
  }
  std::size_t exit_events() const {
    std::size_t n = 0;
    for (const auto& e : t->host.events()) n += e.event == "app-exit-requested";
    return n;
  }
};

TEST(ExitCoordination, TwoRequestsGiveOneEventAndOneFallback) {
  ExitFixture f;
  EXPECT_FALSE(f.request(std::nullopt));
  // The fallback sleeps on its own thread. Time may be advanced only once it is asleep; otherwise
  // its ten seconds would start from the later time and the steps below would not wake it.
  f.t->clock->wait_for_sleepers(1);
  EXPECT_FALSE(f.request(std::nullopt));

  ASSERT_EQ(f.exit_events(), 1u);
  const auto event = f.t->host.events().front();
  EXPECT_EQ(event.target, "");  // application-wide
  EXPECT_EQ(event.payload.json, "null");
  // Still one sleeper after two requests: the second neither sent an event nor started another
  // fallback, though the placement was saved again.
  EXPECT_EQ(f.t->clock->sleepers(), 1u);
  EXPECT_EQ(f.placement_saves, 2);
  EXPECT_EQ(f.t->host.stops(), 0u);

  // The page never answers: ten seconds later the fallback exits with code 0.
  log::Capture capture;
  f.t->clock->advance(std::chrono::seconds(9));
  EXPECT_EQ(f.t->clock->sleepers(), 1u);
  // 9 + 1 reaches the ten seconds exactly. The fallback then posts its exit from its own thread,
  // so the posted work is polled for until it arrives.
  f.t->clock->advance(std::chrono::seconds(1));
  while (f.t->host.run_posted() == 0) std::this_thread::yield();
  EXPECT_EQ(f.t->host.stop_code(), 0);
  EXPECT_EQ(f.placement_saves, 3);  // the exit with code 0 is one more request
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::exit_coordination");
  EXPECT_EQ(records[0].message, "exit coordination timed out; exiting without the webview's confirmation");
  // Released is final: a later request goes ahead at once.
  EXPECT_TRUE(f.request(std::nullopt));
  EXPECT_EQ(f.exit_events(), 1u);
}

TEST(ExitCoordination, ConfirmWithoutRequestIsRejected) {
  ExitFixture f;
  try {
    confirm_app_exit(f.app());
    FAIL() << "expected a rejection";
  } catch (const CommandError& e) {
    EXPECT_EQ(e, CommandError("ui/invalid-target", "No exit is being coordinated"));
  }
  // A refused confirmation must leave both flags alone; a confirmed flag left set here would let
  // the next real request skip the page.
  EXPECT_FALSE(f.app().state<ExitCoordination>().coordinating);
  EXPECT_FALSE(f.app().state<ExitCoordination>().confirmed);
}

TEST(ExitCoordination, ConfirmExitsOnceAndTheFallbackThenDoesNothing) {
  ExitFixture f;
  EXPECT_FALSE(f.request(std::nullopt));
  f.t->clock->wait_for_sleepers(1);
  confirm_app_exit(f.app());
  confirm_app_exit(f.app());  // replies null, asks for nothing
  // One posted exit for two confirmations: the second is accepted but posts nothing.
  EXPECT_EQ(f.t->host.run_posted(), 1u);
  EXPECT_EQ(f.t->host.stop_code(), 0);

  log::Capture capture;
  // Advancing wakes the fallback, and the loop below waits until it has left its sleep. Finding
  // the exit confirmed, it must post nothing and log no timeout.
  f.t->clock->advance(std::chrono::seconds(10));
  while (f.t->clock->sleepers() != 0) std::this_thread::yield();
  EXPECT_EQ(f.t->host.run_posted(), 0u);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(f.t->host.stops(), 1u);
}

TEST(ExitCoordination, RequestsThatGoAheadAtOnce) {
  {  // An explicit code is never coordinated and changes no flag; the placement is still saved.
    ExitFixture f;
    // Code 0 differs from no code: any explicit code bypasses the page, even the one an ordinary
    // exit ends with.
    EXPECT_TRUE(f.request(0));
    EXPECT_EQ(f.exit_events(), 0u);
    EXPECT_FALSE(f.app().state<ExitCoordination>().coordinating);
    EXPECT_EQ(f.placement_saves, 1);
  }
  {  // No window "main": no event, no thread; a later confirmation replies null.
    ExitFixture f(false);
    EXPECT_TRUE(f.request(std::nullopt));
    EXPECT_EQ(f.exit_events(), 0u);
    EXPECT_EQ(f.t->clock->sleepers(), 0u);
    // Unlike a confirmation with no request before it, this one is accepted, because the exit has
    // already been let through; it must not post a second exit.
    EXPECT_NO_THROW(confirm_app_exit(f.app()));
    EXPECT_EQ(f.t->host.run_posted(), 0u);
  }
  {  // The event cannot be sent: warn and go ahead.
    ExitFixture f;
    // Switched on after the window exists, so the request takes the coordinated path and fails
    // only at sending the event.
    f.t->host.fail_events(true);
    log::Capture capture;
    EXPECT_TRUE(f.request(std::nullopt));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "could not ask the webview to prepare for exit: the webview is gone");
    // The failed attempt leaves the exit confirmed, so it is not held for a page that was never
    // asked.
    EXPECT_TRUE(f.app().state<ExitCoordination>().confirmed);
  }
}

TEST(ExitCoordination, ExitEventRunsThePreviewCleanupOnly) {
  ExitFixture f;
  int cleanups = 0;
  // Throws after counting, to show that a failing cleanup is caught and logged and does not escape
  // from the event handling.
  f.seams.cleanup_external_previews = [&](App&) {
    ++cleanups;
    throw new_app_error("fs/permission", "denied");
  };
  log::Capture capture;
  RunEvent exit{RunEvent::Kind::Exit, std::nullopt};
  app::handle_run_event(f.app(), exit, f.seams);  // what App::run delivers when the loop has ended
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(f.placement_saves, 0);
  EXPECT_EQ(f.exit_events(), 0u);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].target, "quire_mark_desktop_lib");
  EXPECT_EQ(capture.records()[0].message, "External resource exit cleanup failed: [fs/permission] denied");
}

TEST(ExitCoordination, DestroyedWindowCancelsItsBackupTask) {
  ExitFixture f;
  std::promise<std::string> cancelled;
  // A promise can be set only once, so a cancellation for the close request as well would make a
  // second set_value throw. Closing may still be refused; only destruction ends the task.
  f.seams.cancel_backup_task_blocking = [&](App&, std::string label) { cancelled.set_value(label); };
  app::cancel_backup_task_of_destroyed_window(f.app(), "settings", WindowEvent{WindowEvent::Kind::CloseRequested},
                                         f.seams);
  app::cancel_backup_task_of_destroyed_window(f.app(), "settings", WindowEvent{WindowEvent::Kind::Destroyed}, f.seams);
  // Waits for the value, so the test holds even if the cancellation runs on another thread.
  EXPECT_EQ(cancelled.get_future().get(), "settings");
}

}  // namespace
}  // namespace qm::shell

namespace qm::shell {
namespace {

TEST(BackupTaskCleanup, OnePassEverySixtySecondsUntilTheRegistryIsGone) {
  ManualClock clock;
  std::atomic<int> passes{0};
  log::Capture capture;
  std::thread loop([&] {
    app::backup_task_cleanup_loop(clock, [&](Clock::TimePoint) {
      // The first pass throws, the second returns true because 2 < 3, and the third returns false,
      // which ends the loop. A failed pass must therefore be logged and followed by another.
      const int n = ++passes;
      if (n == 1) throw db_error_poisoned();
      return n < 3;
    });
  });
  for (int expected = 1; expected <= 3; ++expected) {
    // The loop must be asleep before time moves, or its minute would be counted from a later
    // start.
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::seconds(59));
    // After 59 of 60 seconds no new pass may have run. In the first round this also shows that the
    // loop sleeps before its first pass.
    EXPECT_EQ(passes.load(), expected - 1);
    clock.advance(std::chrono::seconds(1));
    while (passes.load() < expected) std::this_thread::yield();
  }
  // Returns only because the third pass reported that the registry is gone.
  loop.join();
  EXPECT_EQ(passes.load(), 3);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::storage::backup_tasks");
  EXPECT_EQ(records[0].message,
            "backup cleanup failed: [db/error] storage lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace qm::shell

namespace qm::shell {
namespace {

// "app_exit_confirm" as the page sends it, through the dispatch table.
Reply confirm_through_dispatch(App& app) {
  testing::ReplyCatcher catcher;
  InvokeRequest r = testing::call("app_exit_confirm");
  r.responder = catcher.responder();
  // The result says that the table knows the name, not that the command succeeded: it is true for
  // the rejected confirmation as well, whose error arrives as the reply.
  EXPECT_TRUE(app::dispatch_ipc_command(app, r));
  return catcher.get();
}

TEST(ExitCoordination, ConfirmThroughTheDispatchTable) {
  ExitFixture f;
  const Reply early = confirm_through_dispatch(f.app());
  ASSERT_TRUE(std::holds_alternative<CommandError>(early));
  // The thrown command error reaches the page as an object with a code and a message.
  EXPECT_EQ(rejection_json(early), R"({"code":"ui/invalid-target","message":"No exit is being coordinated"})");

  EXPECT_FALSE(f.request(std::nullopt));
  EXPECT_FALSE(f.request(std::nullopt));
  EXPECT_EQ(f.exit_events(), 1u);
  f.t->clock->wait_for_sleepers(1);
  const Reply ok = confirm_through_dispatch(f.app());
  ASSERT_TRUE(std::holds_alternative<OkJson>(ok));
  EXPECT_EQ(std::get<OkJson>(ok).json, "null");
  // The reply is already there while the exit itself is only posted. Running the posted work
  // performs it, so the page gets its answer before the host stops.
  f.t->host.run_posted();
  EXPECT_EQ(f.t->host.stop_code(), 0);
  f.t->clock->advance(std::chrono::seconds(10));  // the fallback finds the exit confirmed
  while (f.t->clock->sleepers() != 0) std::this_thread::yield();
  EXPECT_EQ(f.t->host.run_posted(), 0u);
}

}  // namespace
}  // namespace qm::shell
