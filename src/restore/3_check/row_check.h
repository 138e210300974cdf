// The structural check of a restore's row choices ("backup_import_check_rows"): whether the chosen
// source rows fit into the target without breaking its constraints or the references the program
// relies on. It builds a row candidate (restore/3_check/row_candidate.h), runs the relation checks on it
// (restore/3_check/row_relations.h) and stores the outcome under the choices' revision in
// row_structure_state, with the issues in row_structure_issues, both in one transaction of
// "event-plan.sqlite"; a repeated call for the same revision answers the stored outcome and rebuilds
// nothing.
//
// Runs on the blocking pool with the task checked out in its planned phase; it never reads or locks the
// live database. The task's cancel flag is read without a lock, and a progress handler on both side
// connections interrupts a long statement once it is raised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/backup_tasks.h"
#include "backup/capture_checkpoint.h"
#include "json/record.h"
#include "restore/base/planned_restore.h"

namespace qm::restore {

// The answer of the check; constraints_passed is true exactly when issues is 0.
struct RowCheckResult {
  std::string revision;
  std::uint64_t selected_source_rows = 0;
  std::uint64_t issues = 0;
  bool constraints_passed = true;
  friend bool operator==(const RowCheckResult&, const RowCheckResult&) = default;
};

constexpr auto describe_record(json::RecordTag<RowCheckResult>) {
  return json::record<RowCheckResult>("RowCheckResult", json::Unknown::ignore,
                                      json::member("revision", &RowCheckResult::revision),
                                      json::member("selectedSourceRows", &RowCheckResult::selected_source_rows),
                                      json::member("issues", &RowCheckResult::issues),
                                      json::member("constraintsPassed", &RowCheckResult::constraints_passed));
}

// The current choice revision and the choices of the applicable rows (a source digest, and a target
// digest that is absent or differs).
struct RowDecisionCounts {
  std::string revision;
  std::uint64_t unresolved = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  friend bool operator==(const RowDecisionCounts&, const RowDecisionCounts&) = default;
};

// Counts the applicable rows by choice, with the probe once per row. Throws "internal" "unknown backup
// row policy", "backup/invalid-archive" "Invalid backup row decision" (a choice text other than
// "source" or "target"), the probe's error or the mapped database error.
RowDecisionCounts count_differing_rows(PlannedRestore& planned, const backup::Checkpoint& probe);

// The check of `revision`, which has no stored outcome, with `probe` at every step: the applicable rows
// must all be chosen ("backup/incomplete" "Choose all applicable rows before checking the overlay"); then,
// in one transaction of "event-plan.sqlite", the stored issues and outcomes are emptied, a candidate is
// built and (when every insert passed) checked for its relations, and the outcome is stored under the
// revision and committed. The check command and the apply's re-check run it with their own probes. A
// failure rolls the transaction back, leaving the outcome and issues stored before.
RowStructureState record_row_structure(PlannedRestore& planned, const backup::Checkpoint& probe,
                                       std::string_view revision);

// The check itself, as the command and the apply's re-check run it with their own probes: with `probe`
// at every step and the task's cancel handler on "event-plan.sqlite" meanwhile, the outcome stored for
// `expected_revision` (compared byte for byte with the current revision), else record_row_structure's.
// A cancel flag raised by the end makes any outcome, result or error, "backup/cancelled" "Row constraint
// check cancelled". Throws "backup/changed" "Row constraint evidence is missing or stale" for a revision
// that is not the current one, and record_row_structure's errors.
RowStructureState check_row_revision(PlannedRestore& planned, const backup::Checkpoint& probe,
                                     std::string_view expected_revision);

// The check on the planned task `task`, for the choices of `expected_revision` (compared byte for byte
// with the current one). The task is parked again whatever the outcome, unless it was cancelled or holds
// no plan. Throws the checkout's errors, "backup/changed" "Backup task is no
// longer available", "backup/cancelled" "Backup task cancelled" or "Row constraint check cancelled",
// "backup/changed" "Row constraint evidence is missing or stale", "backup/incomplete" "Choose all
// applicable rows before checking the overlay", and the errors of the candidate and relation checks.
// A failed check leaves the stored outcome and issues of the previous one as they were.
RowCheckResult check_row_structure(backup::BackupTaskRef task, std::string_view expected_revision);

}  // namespace qm::restore
