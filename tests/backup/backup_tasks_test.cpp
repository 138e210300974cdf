/*
 * Checks the registry that holds at most one backup task in a single slot. Registering makes the
 * slot Running and yields a guard; parking stores a state and makes it Parked; a checkout with the
 * same window, id and phase hands the state back in a new guard. A guard that ends without parking
 * empties the slot. Cancelling, idle expiry and the planned restore listener all act on that same
 * slot. The fixture counts dropped states, so a test can tell when contents went as well as that
 * the slot is empty.
 */
#include "backup/backup_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/exit_steps.h"
#include "shell/clock.h"
#include "support/backup_task_test_support.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using testing_support::error_of;

using namespace std::chrono_literals;
using Slot = BackupTasks::SlotView;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Stage contents that tell when they are dropped, and that look at the registry while they go: a drop
// under the registry's lock would never get past slot_view().
struct WatchedContents final : BackupTaskState::Contents {
  WatchedContents(std::shared_ptr<int> drops, const BackupTasks* tasks) : drops(std::move(drops)), tasks(tasks) {}
  ~WatchedContents() override {
    // Contents built without a registry skip the look and just count.
    if (tasks) (void)tasks->slot_view();
    ++*drops;
  }
  std::shared_ptr<int> drops;
  const BackupTasks* tasks;
};

class BackupTasksTest : public ::testing::Test {
 protected:
  shell::ManualClock clock;
  BackupTasks tasks{[this] { return clock.now(); }};
  // Destroyed before tasks, but contents still parked own a share of the counter, so a late drop
  // has somewhere to count.
  std::shared_ptr<int> drops = std::make_shared<int>(0);

  BackupTaskState state(BackupTaskPhase phase) {
    return BackupTaskState(phase, std::make_unique<WatchedContents>(drops, &tasks));
  }
  // A task of `window` parked in `phase`.
  void park_new(std::string_view window, std::string_view id, BackupTaskPhase phase) {
    // The guard moves into the park, so nothing is left running here. The slot must be free or its
    // task expired, otherwise registering throws busy.
    park_backup_task(register_backup_task({tasks, window, id}), state(phase));
  }
};

// One answer for a wrong window, a wrong id and a task already gone, so a caller cannot tell these
// apart.
const CommandError kNoLongerAvailable("backup/changed", "Backup task is no longer available");
const CommandError kCancelled("backup/cancelled", "Backup task cancelled");
const CommandError kBusy("backup/busy", "Another backup task is active");

TEST_F(BackupTasksTest, TaskIdsMustBeUuidsAndAreKeptByteForByte) {
  EXPECT_EQ(error_of([&] { register_backup_task({tasks, "main", "abc"}); }),
            CommandError("backup/invalid-archive", "Invalid backup task ID"));
  // The id is checked before the slot is taken, so a bad one leaves no running task behind.
  EXPECT_EQ(tasks.slot_view(), Slot::Empty);

  // Braces with capitals, a urn prefix and bare digits are all accepted as UUIDs, yet none is
  // rewritten to the canonical text.
  const struct {
    std::string_view id;
    std::string_view canonical;
  } kForms[] = {
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.id);
    park_new("main", form.id, BackupTaskPhase::ImportOpened);
    // Found only by the very text it was registered with.
    EXPECT_EQ(error_of([&] { checkout_backup_task({tasks, "main", form.canonical}, BackupTaskPhase::ImportOpened); }),
              kNoLongerAvailable);
    // This guard ends with the loop body and takes the task with it. Without that, the next form's
    // park_new would find the slot busy.
    BackupTaskGuard guard = checkout_backup_task({tasks, "main", form.id}, BackupTaskPhase::ImportOpened);
    ASSERT_NE(guard.state(), nullptr);
  }
  EXPECT_EQ(tasks.slot_view(), Slot::Empty);
}

TEST_F(BackupTasksTest, OneTaskAtATimeWhateverTheWindow) {
  // Stays alive to the end of the test; letting it go would free the slot and the refusals below
  // would not happen.
  BackupTaskGuard first = register_backup_task({tasks, "main", kId});
  EXPECT_EQ(error_of([&] { register_backup_task({tasks, "main", kOtherId}); }), kBusy);
  EXPECT_EQ(error_of([&] { register_backup_task({tasks, "reader", kOtherId}); }), kBusy);
  EXPECT_EQ(tasks.slot_view(), Slot::Running);
}

TEST_F(BackupTasksTest, RefusedCheckoutsLeaveTheTaskAsItWas) {
  park_new("main", kId, BackupTaskPhase::ImportOpened);
  // Window and id are matched together, and a mismatch hides the task. The more exact phase
  // message is given to a caller who already named the right task.
  const struct {
    const char* rule;
    std::string_view window;
    std::string_view id;
    BackupTaskPhase phase;
    CommandError error;
  } kCases[] = {
      {"another window", "reader", kId, BackupTaskPhase::ImportOpened, kNoLongerAvailable},
      {"another task id", "main", kOtherId, BackupTaskPhase::ImportOpened, kNoLongerAvailable},
      {"another phase", "main", kId, BackupTaskPhase::ImportPlanned,
       CommandError("backup/changed", "Backup task is in another phase")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(error_of([&] { checkout_backup_task({tasks, c.window, c.id}, c.phase); }), c.error);
    EXPECT_EQ(tasks.slot_view(), Slot::Parked);
  }
  // Three refusals, and the parked state was neither handed out nor dropped.
  EXPECT_EQ(*drops, 0);

  BackupTaskGuard running = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened);
  // The owner asking again for a running task is told it is busy, not that it is gone.
  EXPECT_EQ(error_of([&] { checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened); }),
            CommandError("backup/busy", "Backup task is still running"));
  // Parking it again in the next phase makes it available for that phase only.
  park_backup_task(std::move(running), state(BackupTaskPhase::ImportPlanned));
  EXPECT_EQ(*drops, 1);  // the opened state went with its guard
  BackupTaskGuard planned = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportPlanned);
  EXPECT_EQ(planned.state()->phase(), BackupTaskPhase::ImportPlanned);
}

TEST_F(BackupTasksTest, AParkedTaskExpiresAfterSixHundredWholeSeconds) {
  park_new("main", kId, BackupTaskPhase::ExportCaptured);
  // Idle time counts in whole seconds: 599.9 s is cut to 599 and the task stays. The 100 ms below
  // make it 600 and it expires.
  clock.advance(599900ms);
  EXPECT_EQ(error_of([&] { register_backup_task({tasks, "main", kOtherId}); }), kBusy);
  EXPECT_EQ(*drops, 0);
  clock.advance(100ms);
  // Registering drops an expired task before it looks at the slot, so no cleanup pass is needed to
  // free it.
  BackupTaskGuard next = register_backup_task({tasks, "main", kOtherId});
  EXPECT_EQ(*drops, 1);

  // A running task never expires.
  clock.advance(3600s);
  // An hour is far past the limit, but the limit applies to parked tasks; a running step keeps its
  // slot however long it takes.
  expire_idle_backup_task(tasks, clock.now());
  EXPECT_EQ(tasks.slot_view(), Slot::Running);
}

TEST_F(BackupTasksTest, ACheckoutExpiresAnIdleTaskFirst) {
  park_new("main", kId, BackupTaskPhase::ImportOpened);
  // Window, id and phase all match, so the refusal comes from the expiry done ahead of the lookup.
  clock.advance(600s);
  EXPECT_EQ(error_of([&] { checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened); }),
            kNoLongerAvailable);
  EXPECT_EQ(*drops, 1);
}

TEST_F(BackupTasksTest, ParkAfterCancelFailsAndEmptiesTheSlot) {
  BackupTaskGuard guard = register_backup_task({tasks, "main", kId});
  cancel_backup_task(tasks, "main", kId);
  EXPECT_EQ(tasks.slot_view(), Slot::Running);
  // The cancel merely raised the flag, and parking is where it takes effect. The guard moved into
  // the call ends there, which empties the slot, and the offered state is dropped with it.
  EXPECT_EQ(error_of([&] { park_backup_task(std::move(guard), state(BackupTaskPhase::ExportCaptured)); }), kCancelled);
  EXPECT_EQ(tasks.slot_view(), Slot::Empty);
  EXPECT_EQ(*drops, 1);
}

TEST_F(BackupTasksTest, ParkIntoASlotHoldingAnotherTaskLeavesThatTask) {
  // The same owner and id, but another task instance (another flag).
  BackupTaskGuard stale = register_backup_task({tasks, "main", kId});
  // Empties the slot while the stale guard is still alive, so the next task can take it under the
  // same window and id.
  discard_backup_task_for_testing(tasks);
  park_new("main", kId, BackupTaskPhase::ImportOpened);
  // Tasks are told apart by instance, not by text. Comparing window and id alone would let this
  // old step overwrite the newer task's state.
  EXPECT_EQ(error_of([&] { park_backup_task(std::move(stale), state(BackupTaskPhase::ImportPlanned)); }),
            kNoLongerAvailable);
  EXPECT_EQ(tasks.slot_view(), Slot::Parked);
  EXPECT_EQ(*drops, 1);  // only the offered state
  { BackupTaskGuard kept = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened); }

  // Into an empty slot, which stays empty.
  BackupTaskGuard other = register_backup_task({tasks, "reader", kOtherId});
  discard_backup_task_for_testing(tasks);
  // An empty slot is refused like a foreign one: a park never brings back a task that has left the
  // registry.
  EXPECT_EQ(error_of([&] { park_backup_task(std::move(other), state(BackupTaskPhase::ImportOpened)); }),
            kNoLongerAvailable);
  EXPECT_EQ(tasks.slot_view(), Slot::Empty);
}

TEST_F(BackupTasksTest, CancelOfAParkedTaskEmptiesTheSlotAtOnce) {
  park_new("main", kId, BackupTaskPhase::ImportPlanned);
  cancel_backup_task(tasks, "main", kId);
  EXPECT_EQ(tasks.slot_view(), Slot::Empty);
  // No step is using a parked state, so the cancel can drop it at once without waiting for a
  // guard.
  EXPECT_EQ(*drops, 1);
  EXPECT_EQ(error_of([&] { checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportPlanned); }),
            kNoLongerAvailable);
}

TEST_F(BackupTasksTest, CancelOfARunningTaskHoldsTheSlotUntilItsGuardEnds) {
  park_new("main", kId, BackupTaskPhase::ImportOpened);
  std::optional<BackupTaskGuard> running(checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened));
  // Matches by window alone, with no task id.
  cancel_backup_task_logged(tasks, "main");
  EXPECT_TRUE(running->cancelled());
  EXPECT_EQ(tasks.slot_view(), Slot::Running);
  // Once the flag is up, the owner hears cancelled where an uncancelled running task would answer
  // busy. Another task still hears busy, because the slot is not free yet.
  EXPECT_EQ(error_of([&] { checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened); }), kCancelled);
  EXPECT_EQ(error_of([&] { register_backup_task({tasks, "main", kOtherId}); }), kBusy);
  EXPECT_EQ(error_of([&] { backup_cancelled_error(*running); }), kCancelled);
  running.reset();
  EXPECT_EQ(tasks.slot_view(), Slot::Empty);
  // The opened state lived in the guard and went at reset, not at the cancel, so the running step
  // could go on using it until then.
  EXPECT_EQ(*drops, 1);
  BackupTaskGuard next = register_backup_task({tasks, "main", kOtherId});
  // The flag belongs to the task instance, so the next one starts unflagged.
  EXPECT_FALSE(next.cancelled());
}

TEST_F(BackupTasksTest, ACancelMatchingNothingChangesNothing) {
  cancel_backup_task(tasks, "main", kId);  // empty registry
  park_new("main", kId, BackupTaskPhase::ImportOpened);
  cancel_backup_task(tasks, "main", kOtherId);
  cancel_backup_task(tasks, "reader", kId);
  cancel_backup_task_logged(tasks, "reader");
  EXPECT_EQ(tasks.slot_view(), Slot::Parked);
  BackupTaskGuard guard = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened);
  // Slot view alone would miss a flag raised by mistake on the parked task, so the flag is read as
  // well.
  EXPECT_FALSE(guard.cancelled());
}

TEST_F(BackupTasksTest, AStepEndingWithoutParkEndsTheTask) {
  park_new("main", kId, BackupTaskPhase::ImportOpened);
  { BackupTaskGuard failed = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened); }
  // The block above ended its guard without parking, as a step that throws would, and the opened
  // contents went with it.
  EXPECT_EQ(*drops, 1);
  EXPECT_EQ(error_of([&] { checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened); }),
            kNoLongerAvailable);
}

TEST_F(BackupTasksTest, AGuardWhoseTaskWasReplacedLeavesTheNewerTask) {
  std::optional<BackupTaskGuard> old(register_backup_task({tasks, "main", kId}));
  discard_backup_task_for_testing(tasks);
  park_new("main", kId, BackupTaskPhase::ImportOpened);
  // The ending guard finds another instance in the slot and leaves it alone, although window and
  // id are the same.
  old.reset();
  EXPECT_EQ(tasks.slot_view(), Slot::Parked);
}

// What a planned restore listener has heard.
struct HeardPlans final : PlannedRestoreListener {
  void planned_restore_started() noexcept override { ++started; }
  void planned_restore_ended() noexcept override { ++ended; }
  int started = 0;
  int ended = 0;
};

TEST_F(BackupTasksTest, APlannedRestoreIsHeardFromItsFirstPlannedParkUntilItLeavesTheSlot) {
  const struct {
    const char* rule;
    std::function<void()> end;  // ends the parked planned task
  } kEnds[] = {
      {"applied or failed: the step's guard ends unparked",
       [&] { BackupTaskGuard applied = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportPlanned); }},
      {"cancelled while parked", [&] { cancel_backup_task(tasks, "main", kId); }},
      {"cancelled while a step runs",
       [&] {
         // The flag goes up while this guard is alive, so the slot is still Running inside the
         // lambda. The end is heard when the guard goes at the closing brace.
         BackupTaskGuard running = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportPlanned);
         cancel_backup_task(tasks, "main", std::nullopt);
         EXPECT_EQ(tasks.slot_view(), Slot::Running);
       }},
      {"its window destroyed", [&] { cancel_backup_task_logged(tasks, "main"); }},
      {"dropped as idle",
       [&] {
         clock.advance(kBackupTaskIdleLimit);
         expire_idle_backup_task(tasks, clock.now());
       }},
  };
  for (const auto& c : kEnds) {
    SCOPED_TRACE(c.rule);
    auto heard = std::make_shared<HeardPlans>();
    // Each row gets its own listener and counts from zero. The previous row left the slot empty,
    // so setting it reports no start.
    tasks.set_planned_restore_listener(heard);
    park_new("main", kId, BackupTaskPhase::ImportOpened);
    EXPECT_EQ(heard->started, 0);
    // Moving from opened to planned is what starts a planned restore; the opened park above was
    // silent.
    park_backup_task(checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportOpened),
                     state(BackupTaskPhase::ImportPlanned));
    EXPECT_EQ(heard->started, 1);
    // A review step checks the plan out and parks it again: the same planned restore, still held.
    {
      BackupTaskGuard review = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ImportPlanned);
      // A checkout takes the state out of the slot but does not end the plan, since the step may
      // park it again.
      EXPECT_EQ(heard->ended, 0);
      // The state must be taken before the guard is moved into the park. Left in the guard, it
      // would be dropped with it and there would be nothing to park again.
      std::optional<BackupTaskState> plan = review.take_state();
      park_backup_task(std::move(review), std::move(*plan));
    }
    EXPECT_EQ(heard->started, 1);
    EXPECT_EQ(heard->ended, 0);
    c.end();
    EXPECT_EQ(tasks.slot_view(), Slot::Empty);
    EXPECT_EQ(heard->started, 1);
    // Exactly one end for one start on each path, even after the extra checkout and park of the
    // review.
    EXPECT_EQ(heard->ended, 1);
  }
}

TEST_F(BackupTasksTest, OnlyAPlannedRestoreIsHeard) {
  auto heard = std::make_shared<HeardPlans>();
  tasks.set_planned_restore_listener(heard);
  park_new("main", kId, BackupTaskPhase::ExportCaptured);
  { BackupTaskGuard written = checkout_backup_task({tasks, "main", kId}, BackupTaskPhase::ExportCaptured); }
  park_new("main", kId, BackupTaskPhase::ImportOpened);
  cancel_backup_task(tasks, "main", kId);
  { BackupTaskGuard failed_open = register_backup_task({tasks, "main", kId}); }
  // An export that was written, an opened import that was cancelled and a registration that never
  // parked: none reached the planned phase.
  EXPECT_EQ(heard->started, 0);
  EXPECT_EQ(heard->ended, 0);

  // A listener set while a restore is planned hears its start at once; the one it replaced hears no more.
  park_new("main", kId, BackupTaskPhase::ImportPlanned);
  EXPECT_EQ(heard->started, 1);
  auto later = std::make_shared<HeardPlans>();
  tasks.set_planned_restore_listener(later);
  EXPECT_EQ(later->started, 1);
  cancel_backup_task(tasks, "main", kId);
  EXPECT_EQ(later->ended, 1);
  // The replaced listener heard the start but is not told of the end, so its counts stay unequal.
  EXPECT_EQ(heard->ended, 0);
}

TEST_F(BackupTasksTest, TheCleanupThreadDropsIdleTasksAndEndsWithTheRegistry) {
  // Owned by pointer so that the test can destroy the registry while the cleanup thread is still
  // running.
  auto owned = std::make_unique<BackupTasks>([this] { return clock.now(); });
  park_backup_task(register_backup_task({*owned, "main", kId}),
                   BackupTaskState(BackupTaskPhase::ImportOpened, nullptr));
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  // The thread gets a weak pointer, so it does not keep the registry alive. Once the registry is
  // gone, expiring returns false and the loop ends.
  start_backup_task_cleanup(*owned, [&](std::weak_ptr<BackupTaskRegistry> registry) {
    app::backup_task_cleanup_loop(clock, [&](shell::Clock::TimePoint now) {
      const bool alive = expire_idle_backup_task(registry, now);
      // Counted after the expiry call, so a test that sees the count rise knows that pass has
      // already done its work.
      ++passes;
      return alive;
    });
    ended = true;
  });
  const auto wait_for = [](const auto& done) {
    // Polls real time for about five seconds at most, because the thread wakes on its own schedule
    // even though the clock is manual.
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  // The thread must be asleep on the clock before time moves; an advance made earlier could pass
  // before it starts to wait.
  clock.wait_for_sleepers(1);
  clock.advance(540s);  // one pass, the task 540 s idle
  ASSERT_TRUE(wait_for([&] { return passes == 1; }));
  EXPECT_EQ(owned->slot_view(), Slot::Parked);
  clock.wait_for_sleepers(1);
  // 540 s and 60 s make exactly 600, so this second pass is the one that drops the task.
  clock.advance(60s);
  ASSERT_TRUE(wait_for([&] { return passes == 2; }));
  EXPECT_EQ(owned->slot_view(), Slot::Empty);
  clock.wait_for_sleepers(1);
  owned.reset();
  clock.advance(60s);
  // The thread writes to locals of this test by reference, so the test waits for it to leave the
  // loop before returning.
  EXPECT_TRUE(wait_for([&] { return ended.load(); }));
}

}  // namespace
}  // namespace qm::backup
