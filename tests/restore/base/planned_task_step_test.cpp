// The one frame of the steps on a planned restore, on a planned restore made from real files: every way
// a step can end, with the answer the command gives and what the registry holds afterwards.
#include "restore/base/planned_task_step.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "restore/2_review/planned_restore_fixture.h"
#include "support/backup_task_test_support.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing::kPlannedOwner;
using testing::kPlannedTaskId;
using Slot = backup::BackupTasks::SlotView;

constexpr std::string_view kOtherTaskId = "9b2e4c6a-1d3f-4a5b-8c7d-6e5f4a3b2c1d";
// What a step that ran leaves in the plan, so that a parked plan shows it is the one the step had.
constexpr std::uint64_t kStepMark = 7;

struct OtherRecord final : backup::BackupTaskState::Contents {};

// The command's answer as text: "value N", "error <code> <message>", or "fault <what>" for anything
// else that left the frame.
template <class F>
std::string answer_of(F&& run) {
  try {
    return "value " + std::to_string(run());
  } catch (const CommandError& e) {
    return "error " + e.code + " " + e.message;
  } catch (const std::exception& e) {
    return std::string("fault ") + e.what();
  }
}

// The task replaced under the running step: another task of the same window, parked in another phase.
void replace_task(const backup::BackupTasks& tasks) {
  backup::discard_backup_task_for_testing(tasks);
  backup::park_backup_task(backup::register_backup_task({tasks, kPlannedOwner, kOtherTaskId}),
                           backup::BackupTaskState(backup::BackupTaskPhase::ImportOpened, std::make_unique<OtherRecord>()));
}

void cancel_task(const backup::BackupTasks& tasks) { backup::cancel_backup_task(tasks, kPlannedOwner, kPlannedTaskId); }

TEST(PlannedTaskStep, EveryWayAStepEnds) {
  const std::string cancelled = "error backup/cancelled Backup task cancelled";
  const std::string unavailable = "error backup/changed Backup task is no longer available";
  const std::string refused = "error backup/incomplete the step refused";
  const struct {
    const char* rule;
    // The step's body after it marked the plan; answers the step's value.
    std::function<std::uint64_t(const backup::BackupTasks&)> body;
    std::string answer;
    Slot after;
    // Which task the slot holds afterwards when it holds one.
    std::string_view parked_id = kPlannedTaskId;
    bool planned_state = true;             // false: the planned phase holds another record
    std::string_view window = kPlannedOwner;
    bool runs = true;
  } cases[] = {
      {"a step that succeeds answers its value and parks its plan again",
       [](const backup::BackupTasks&) { return kStepMark; }, "value 7", Slot::Parked},
      {"a step's refusal is the answer, and its plan is parked again",
       [](const backup::BackupTasks&) -> std::uint64_t { throw CommandError::backup_incomplete("the step refused"); },
       refused, Slot::Parked},
      {"a fault that is no CommandError leaves the frame at once and ends the task",
       [](const backup::BackupTasks&) -> std::uint64_t { throw std::runtime_error("step fault"); }, "fault step fault",
       Slot::Empty},
      {"a cancel while the step runs makes the park fail, which ends the task",
       [](const backup::BackupTasks& tasks) {
         cancel_task(tasks);
         return kStepMark;
       },
       cancelled, Slot::Empty},
      {"a statement the cancel stopped answers the cancellation",
       [](const backup::BackupTasks& tasks) -> std::uint64_t {
         cancel_task(tasks);
         throw CommandError::db("interrupted");
       },
       cancelled, Slot::Empty},
      {"a step's own cancellation keeps its text",
       [](const backup::BackupTasks& tasks) -> std::uint64_t {
         cancel_task(tasks);
         throw CommandError::backup_cancelled("Row constraint check cancelled");
       },
       "error backup/cancelled Row constraint check cancelled", Slot::Empty},
      {"a task replaced while the step runs: the park's refusal, and the other task stays",
       [](const backup::BackupTasks& tasks) {
         replace_task(tasks);
         return kStepMark;
       },
       unavailable, Slot::Parked, kOtherTaskId},
      {"a task replaced while the step runs: the step's refusal comes before the park's",
       [](const backup::BackupTasks& tasks) -> std::uint64_t {
         replace_task(tasks);
         throw CommandError::backup_incomplete("the step refused");
       },
       refused, Slot::Parked, kOtherTaskId},
      {"a planned phase that holds no planned restore is released unparked",
       [](const backup::BackupTasks&) { return kStepMark; }, unavailable, Slot::Empty, kPlannedTaskId, false,
       kPlannedOwner, false},
      {"another window's checkout is refused and leaves the task parked",
       [](const backup::BackupTasks&) { return kStepMark; }, unavailable, Slot::Parked, kPlannedTaskId, true,
       "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    qm::testing_support::TempDir dir;
    backup::BackupTasks tasks;
    testing::PlannedRestoreFixture plan(dir.path() / "staging");
    if (c.planned_state) {
      plan.park(tasks);
    } else {
      backup::park_backup_task(backup::register_backup_task({tasks, kPlannedOwner, kPlannedTaskId}),
                               backup::BackupTaskState(backup::BackupTaskPhase::ImportPlanned, std::make_unique<OtherRecord>()));
    }

    bool ran = false;
    const std::string answer = answer_of([&] {
      return run_planned_restore_step({tasks, c.window, kPlannedTaskId},
                                      [&](PlannedRestore& planned, const backup::BackupTaskGuard&) {
                                        ran = true;
                                        planned.conflicting_events = kStepMark;
                                        return c.body(tasks);
                                      });
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(ran, c.runs);
    ASSERT_EQ(tasks.slot_view(), c.after);
    if (c.after != Slot::Parked) continue;
    if (c.parked_id == kPlannedTaskId) {
      // The very plan the step worked on (or, refused at checkout, never saw) waits for the next step.
      CheckedOutPlan next = checkout_planned_restore({tasks, kPlannedOwner, kPlannedTaskId});
      EXPECT_EQ(next.planned.conflicting_events, c.runs ? kStepMark : 0);
    } else {
      EXPECT_NO_THROW(
          backup::checkout_backup_task({tasks, kPlannedOwner, c.parked_id}, backup::BackupTaskPhase::ImportOpened));
    }
  }
}

}  // namespace
}  // namespace qm::restore
