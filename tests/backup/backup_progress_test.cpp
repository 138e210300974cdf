/*
 * Drives the checkpoints of backup, restore and capture steps against a manual clock and checks
 * which texts reach the progress sink. Phase checkpoints pass through a PhaseReporter, which
 * throttles them by time; capture reports go straight to the sink. Both also look at the task's
 * guard, so a raised cancel flag or a refusing sink ends the step with the same cancelled error.
 * Time stands still unless a test advances the clock.
 */
#include "backup/backup_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/clock.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using testing_support::error_of;

using namespace std::chrono_literals;

class BackupProgressTest : public ::testing::Test {
 protected:
  shell::ManualClock clock;
  BackupTasks tasks{[this] { return clock.now(); }};
  // Built in this order because the guard registers in tasks, whose time source reads clock.
  BackupTaskGuard guard = register_backup_task({tasks, "main", "0f8fad5b-d9cb-469f-a165-70867728950e"});
  std::vector<std::string> sent;
  ProgressSink sink = [this](const std::string& text) {
    sent.push_back(text);
    return true;
  };
};

const CommandError kStepCancelled("backup/cancelled", "Backup task cancelled");

TEST_F(BackupProgressTest, AnUnchangedPhaseIsSentAtMostOncePer150Ms) {
  PhaseReporter reporter = start_phase_reporter(tasks, sink);
  backup_progress_checkpoint(reporter, guard, BackupPhase::comparingRows);
  clock.advance(149ms);
  backup_progress_checkpoint(reporter, guard, BackupPhase::comparingRows);
  clock.advance(1ms);
  backup_progress_checkpoint(reporter, guard, BackupPhase::comparingFiles);
  // Sent at 0 ms, held back at 149 ms, sent again at 150 ms. The quotes belong to the text, since
  // a phase travels as a JSON string.
  EXPECT_EQ(sent, (std::vector<std::string>{"\"comparingRows\"", "\"comparingFiles\""}));
}

TEST_F(BackupProgressTest, RestoreCheckpointsAt0_100And200MsSendTwice) {
  PhaseReporter reporter = start_phase_reporter(tasks, sink);
  restore_progress_checkpoint(reporter, guard);
  clock.advance(100ms);
  restore_progress_checkpoint(reporter, guard);
  clock.advance(100ms);
  restore_progress_checkpoint(reporter, guard);
  // The wait counts from the last text sent, not the last attempt: 100 ms is too early, but 200 ms
  // is past 150. Counting from the attempt at 100 ms would have left one text.
  EXPECT_EQ(sent, (std::vector<std::string>{"\"restoring\"", "\"restoring\""}));
}

TEST_F(BackupProgressTest, AStepsFirstCheckpointAlwaysSends) {
  PhaseReporter open = start_phase_reporter(tasks, sink);
  backup_progress_checkpoint(open, guard, BackupPhase::checkingSource);
  // The throttle lives in the reporter, so a new one sends the same phase at the same instant.
  PhaseReporter next = start_phase_reporter(tasks, sink);
  backup_progress_checkpoint(next, guard, BackupPhase::checkingSource);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(BackupProgressTest, EveryCaptureReportIsSent) {
  for (std::uint64_t i = 0; i < 10; ++i) report_capture_progress(guard, sink, CaptureFiles{i * 1048576});
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[1], R"({"phase":"files","copiedBytes":1048576})");
  report_capture_progress(guard, sink, CapturePreparing{});
  // Page counts are passed on as given, with no clamping of -1.
  report_capture_progress(guard, sink, CaptureDatabase{-1, 2147483647});
  report_capture_progress(guard, sink, CaptureVerifyingPrograms{});
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 10, sent.end()),
            (std::vector<std::string>{R"({"phase":"preparing"})",
                                      R"({"phase":"database","remainingPages":-1,"totalPages":2147483647})",
                                      R"({"phase":"verifyingPrograms"})"}));
}

TEST_F(BackupProgressTest, EveryPhaseHasItsText) {
  const std::vector<std::string> expected = {"\"decrypting\"",     "\"checkingSource\"", "\"comparingEvents\"",
                                             "\"comparingRows\"",  "\"comparingFiles\"", "\"preparingReview\"",
                                             "\"restoring\""};
  // The cast ties the list to the enum's numeric values, so a phase inserted in the middle shifts
  // every text after it.
  for (std::uint8_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(serialize_import_phase(static_cast<BackupPhase>(n)), expected[n]);
  }
}

TEST_F(BackupProgressTest, ARefusingChannelOrARaisedFlagStopsTheStep) {
  const struct {
    const char* rule;
    ProgressSink sink;
  } kRefusals[] = {
      {"closed channel", [](const std::string&) { return false; }},
      {"page gone", [](const std::string&) -> bool { throw std::runtime_error("webview destroyed"); }},
      {"no channel", nullptr},
  };
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.rule);
    // A fresh reporter for each row, since a throttled checkpoint would never reach the sink under
    // test.
    PhaseReporter reporter = start_phase_reporter(tasks, refusal.sink);
    EXPECT_EQ(error_of([&] { backup_progress_checkpoint(reporter, guard, BackupPhase::decrypting); }), kStepCancelled);
    EXPECT_EQ(error_of([&] { report_capture_progress(guard, refusal.sink, CapturePreparing{}); }), kStepCancelled);
  }

  // A throttled checkpoint still sees the cancel.
  PhaseReporter reporter = start_phase_reporter(tasks, sink);
  // Passes because the refusals above threw without raising the task's own flag.
  backup_progress_checkpoint(reporter, guard, BackupPhase::comparingRows);
  cancel_backup_task(tasks, "main", std::nullopt);
  EXPECT_EQ(error_of([&] { backup_progress_checkpoint(reporter, guard, BackupPhase::comparingRows); }), kStepCancelled);
  EXPECT_EQ(error_of([&] { report_capture_progress(guard, sink, CapturePreparing{}); }), kStepCancelled);
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace qm::backup
