// Progress of a running backup step and its cancellation points. An import or restore step reports the
// phase it is in (BackupPhase, sent as a bare JSON string) through a PhaseReporter: a change of phase is
// sent at once, an unchanged phase at most once per 150 ms, and every checkpoint first looks at the
// task's cancel flag. The export capture sends each of its BackupProgress messages unthrottled.
//
// The progress channel enters the engine as a ProgressSink built by the command from the page's channel;
// a message the sink refuses (false, or a throw: the page went away) stops the step like a cancel. A
// PhaseReporter belongs to the one step that made it and is never shared; sinks may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "backup/backup_tasks.h"
#include "json/record.h"

namespace qm::backup {

// The phase of an import or restore (ImportPhase), in order. The open step reports 0 and 1, the plan 2
// to 5, the apply 6.
enum class BackupPhase : std::uint8_t {
  decrypting = 0,
  checkingSource = 1,
  comparingEvents = 2,
  comparingRows = 3,
  comparingFiles = 4,
  preparingReview = 5,
  restoring = 6,
};
using ImportPhase = BackupPhase;

constexpr auto describe_enum(json::EnumTag<BackupPhase>) {
  return json::enum_names<BackupPhase>({"decrypting", "checkingSource", "comparingEvents", "comparingRows",
                                        "comparingFiles", "preparingReview", "restoring"});
}

// The phase as the JSON text sent on the channel ("\"comparingRows\"").
std::string serialize_import_phase(BackupPhase phase);

// Delivers one JSON text to the page; false (or a throw) when it cannot be delivered.
using ProgressSink = std::function<bool(const std::string& json_text)>;

// A minimum gap between two reports of one unchanged phase.
inline constexpr std::chrono::milliseconds kPhaseReportInterval{150};

// The progress state of one run of a step: the time of its last report, the channel, the last phase
// reported (255 = none yet), and the clock it reads (the registry's).
struct PhaseReporter {
  TaskClockPoint last_report{};
  ProgressSink progress;
  std::uint8_t last_phase = 255;
  TaskClock clock;
};

// A fresh reporter for a step of `tasks`' task, stamped now with no phase reported, so that its first
// checkpoint always sends.
PhaseReporter start_phase_reporter(const BackupTasks& tasks, ProgressSink progress);

// Reports `phase` and checks for cancellation: "backup/cancelled" "Backup task cancelled" when the flag
// is raised (checked first, also when the report is throttled) or when the channel refuses the message.
void backup_progress_checkpoint(PhaseReporter& reporter, const BackupTaskGuard& guard, BackupPhase phase);
// backup_progress_checkpoint fixed to the phase restoring.
void restore_progress_checkpoint(PhaseReporter& reporter, const BackupTaskGuard& guard);

// The progress messages of the export capture, a union tagged by "phase".
struct CapturePreparing {};
struct CaptureDatabase {
  std::int32_t remaining_pages = 0;
  std::int32_t total_pages = 0;
};
struct CaptureFiles {
  std::uint64_t copied_bytes = 0;
};
struct CaptureVerifyingPrograms {};
using BackupProgress = std::variant<CapturePreparing, CaptureDatabase, CaptureFiles, CaptureVerifyingPrograms>;

constexpr auto describe_record(json::RecordTag<CapturePreparing>) { return json::unit_variant<CapturePreparing>(); }
constexpr auto describe_record(json::RecordTag<CaptureDatabase>) {
  return json::record<CaptureDatabase>("", json::Unknown::ignore, json::member("remainingPages", &CaptureDatabase::remaining_pages),
                                 json::member("totalPages", &CaptureDatabase::total_pages));
}
constexpr auto describe_record(json::RecordTag<CaptureFiles>) {
  return json::record<CaptureFiles>("", json::Unknown::ignore, json::member("copiedBytes", &CaptureFiles::copied_bytes));
}
constexpr auto describe_record(json::RecordTag<CaptureVerifyingPrograms>) {
  return json::unit_variant<CaptureVerifyingPrograms>();
}
constexpr auto describe_union(json::UnionTag<BackupProgress>) {
  return json::internally_tagged<BackupProgress>("BackupProgress", "phase",
                                                 {"preparing", "database", "files", "verifyingPrograms"},
                                                 {"Preparing", "Database", "Files", "VerifyingPrograms"});
}

// Sends one capture progress message after checking the cancel flag; every call sends (no throttling).
// "backup/cancelled" "Backup task cancelled" when the flag is raised or the channel refuses it.
void report_capture_progress(const BackupTaskGuard& guard, const ProgressSink& progress, const BackupProgress& message);

}  // namespace qm::backup
