// The rows half of a restore's apply: inside the apply's write transaction on the live database it
// proves that the review being applied is the one the user approved (the live database unchanged since
// planning, no conflicting event identities, the row choices still at the revision the request names and
// that revision structurally checked without issues, checking it here when it never was), rebuilds the
// row candidate, merges the backup's new events into the log, replays the log, records the restore facts
// from the candidate, writes the chosen rows of the legacy-data, review-settings and virtual-bindings
// policies, merges the restored conversations and drops the projection checkpoints.
//
// Runs on the apply's thread, which holds the `Db` lock and the checked-out task; the planned restore's
// connections are used by this thread only. Every write to the live database stays in the caller's
// transaction, which this never commits or rolls back; a failure leaves what it wrote there for the
// caller to roll back. The only other lasting write is the structural check's outcome, committed to
// "event-plan.sqlite" by the re-check, which a later apply of the same revision finds again.
#pragma once

#include <string_view>

#include "backup/backup_progress.h"
#include "backup/backup_tasks.h"
#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/base/planned_restore.h"
#include "restore/3_check/row_candidate.h"
#include "restore/3_check/row_check.h"
#include "restore/facts/fact_writer.h"

namespace qm::restore {

// The apply of the rows for the choices of `expected_revision` (the request's rowRevision, compared byte
// for byte). `live` must be inside the apply's "BEGIN IMMEDIATE" transaction; `reporter` and `checkout`
// are the apply's progress (phase restoring) and its checkout of the task. Answers the restore facts'
// result unchanged: the restore id, the chunks and the rows written. Throws the target check's error,
// "backup/incomplete" "Conflicting immutable event identities must be resolved before restore",
// "backup/cancelled" "Row constraint check cancelled" (a cancel seen while the choices are re-checked)
// or "Backup task cancelled", "backup/changed" "Row constraint evidence is missing or stale",
// "backup/incomplete" "Selected restore rows violate structural constraints", the re-check's and the
// candidate's errors ("backup/changed" "Selected restore rows no longer form a valid candidate" for a
// broken constraint), "backup/changed" "Source event identity changed during restore", the errors of
// the replay, the facts, the upsert and the conversation merge, and the mapped database errors. The
// candidate's directory is gone and the live connection's progress handler removed on every return.
RestoreFactsResult apply_restore_rows(PlannedRestore& planned, sql::Connection& live, std::string_view expected_revision,
                                      backup::PhaseReporter& reporter, const backup::BackupTaskGuard& checkout);

// Writes every row chosen "source" of the legacy-data, review-settings and virtual-bindings policies from
// the candidate into the live table of the same name (inserted, or every column replaced when the key is
// there), in entry order, with `checkpoint` once per chosen entry. Throws "internal" "unknown backup row
// policy", "backup/invalid-archive" "Invalid backup row identity", "backup/changed" "Missing selected
// local restore row", the checkpoint's error and the mapped database errors.
void upsert_restore_rows(PlannedRestore& planned, sql::Connection& live, RowCandidate& candidate,
                         const backup::Checkpoint& checkpoint);

// The probe of the apply's re-check of the choices: the planned restore's cancel flag ("backup/cancelled"
// "Row constraint check cancelled"), then the apply's progress checkpoint ("Backup task cancelled"). The
// re-check is the check command's own code (count_differing_rows, build_row_candidate and the relation
// checks, through record_row_structure) run with this probe; the apply's rebuild runs with the progress
// checkpoint alone. All three references must outlive the probe.
backup::Checkpoint apply_row_check_probe(const PlannedRestore& planned, backup::PhaseReporter& reporter,
                                         const backup::BackupTaskGuard& checkout);

}  // namespace qm::restore
