/*
 * Turns phases and capture records into JSON text for a sink, testing the cancel flag before each
 * send. Phase and capture reports share one sending helper, so a raised flag and an undeliverable
 * message both end the step by exception. Only phase reports keep state between calls, in the
 * caller's PhaseReporter.
 */
#include "backup/backup_progress.h"

#include <utility>

#include "json/encode.h"

namespace qm::backup {

namespace {

// Hands one message to the page; a refusal of any kind is the step's cancellation (the send error
// itself says nothing the page could use).
void send_progress_or_cancel(const ProgressSink& progress, const std::string& text) {
  bool delivered = false;
  try {
    // An empty sink counts as a refusal too.
    delivered = progress && progress(text);
  } catch (...) {
    delivered = false;
  }
  if (!delivered) throw backup_task_cancelled();
}

}  // namespace

std::string serialize_import_phase(BackupPhase phase) { return json::encode_json_text(phase); }

PhaseReporter start_phase_reporter(const BackupTasks& tasks, ProgressSink progress) {
  const TaskClock& clock = tasks.clock();
  return PhaseReporter{clock(), std::move(progress), 255, clock};
}

void backup_progress_checkpoint(PhaseReporter& reporter, const BackupTaskGuard& guard, BackupPhase phase) {
  backup_cancelled_error(guard);
  const auto number = static_cast<std::uint8_t>(phase);
  const TaskClockPoint now = reporter.clock();
  // After a report at 0 ms, the same phase is dropped at 149 ms and sent at 150 ms.
  if (number == reporter.last_phase && now - reporter.last_report < kPhaseReportInterval) return;
  send_progress_or_cancel(reporter.progress, serialize_import_phase(phase));
  // Updated only after delivery, so a refused message is not recorded as reported.
  reporter.last_phase = number;
  reporter.last_report = now;
}

void restore_progress_checkpoint(PhaseReporter& reporter, const BackupTaskGuard& guard) {
  backup_progress_checkpoint(reporter, guard, BackupPhase::restoring);
}

void report_capture_progress(const BackupTaskGuard& guard, const ProgressSink& progress, const BackupProgress& message) {
  backup_cancelled_error(guard);
  send_progress_or_cancel(progress, json::encode_json_text(message));
}

}  // namespace qm::backup
