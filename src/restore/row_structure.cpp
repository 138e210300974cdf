/*
 * Checks whether the user's row choices form a consistent overlay, and stores the outcome in the
 * plan database under the revision of those choices. The entry point checks out the task, runs the
 * check with a cancel handler on the plan connection, and parks the task again even when the check
 * fails with a command error. A stored result for the same revision is reused; otherwise a
 * candidate database is built, its issues are collected and the totals are written in one
 * transaction.
 */
#include "restore/row_structure.h"

#include <sqlite3.h>

#include <optional>
#include <utility>

#include "backup/connection_progress_handlers.h"
#include "core/transaction.h"
#include "db/query.h"
#include "restore/row_candidate.h"
#include "restore/row_policy.h"
#include "restore/row_relations.h"

namespace qm::restore {

namespace {

RowCheckResult row_check_result(std::string_view revision, std::uint64_t selected_source_rows, std::uint64_t issues) {
  return RowCheckResult{std::string(revision), selected_source_rows, issues, issues == 0};
}

// Steps 5 to 14 of the check: everything between the handler's installation and its removal.
RowCheckResult run_row_check(PlannedRestore& planned, const backup::Checkpoint& probe, std::string_view expected_revision) {
  probe();
  // The caller's revision must match the current choices, or the result would describe choices it
  // has not seen.
  if (query_row_decision_revision(planned.plan) != expected_revision) {
    throw stale_row_evidence_error();
  }
  if (const std::optional<RowStructureState> stored = query_row_structure_state(planned.plan, expected_revision)) {
    return row_check_result(expected_revision, stored->selected_source_rows, stored->issues);
  }
  const RowStructureState state = record_row_structure(planned, probe, expected_revision);
  return row_check_result(expected_revision, state.selected_source_rows, state.issues);
}

}  // namespace

RowStructureState record_row_structure(PlannedRestore& planned, const backup::Checkpoint& probe,
                                       std::string_view revision) {
  // Each applicable differing row needs a choice first, since the candidate cannot be built from
  // an open one.
  if (count_differing_rows(planned, probe).unresolved > 0) {
    throw CommandError::backup_incomplete("Choose all applicable rows before checking the overlay");
  }
  // Clearing the old issues, collecting new ones and writing the state form one transaction, so a
  // cancel or error in between does not leave issues without their state row.
  return sql::in_deferred_transaction(planned.plan, [&] {
    planned.plan.exec("DELETE FROM row_structure_issues");
    planned.plan.exec("DELETE FROM row_structure_state");
    RowIssueSink sink(planned.plan);
    std::uint64_t selected_source_rows = 0;
    {
      // The inner scope destroys the candidate before the state is written, so its row count is
      // copied out first.
      RowCandidate candidate = build_row_candidate(planned, probe, sink);
      selected_source_rows = candidate.selected_source_rows;
      // A broken constraint already tells the user what to change; the relations are checked on a mix
      // that keeps every constraint.
      if (candidate.inserts_passed) check_backup_row_relations(planned, candidate.connection, probe, sink);
    }
    probe();
    db::execute_cached(planned.plan,
                       "INSERT INTO row_structure_state(revision,selected_source_rows,issues) VALUES (?1,?2,?3)",
                       {revision, selected_source_rows, sink.count()});
    return RowStructureState{selected_source_rows, sink.count()};
  });
}

RowDecisionCounts count_differing_rows(PlannedRestore& planned, const backup::Checkpoint& probe) {
  probe();
  RowDecisionCounts counts{query_row_decision_revision(planned.plan), 0, 0, 0};
  // Selects rows the backup has and the target lacks or holds differently; identical rows and rows
  // found only in the target need no choice.
  sql::Statement rows = db::prepare_statement(
      planned.plan,
      "SELECT policy,source_digest,target_digest,choice FROM row_matches WHERE source_digest IS NOT NULL AND "
      "(target_digest IS NULL OR source_digest!=target_digest)");
  while (rows.step()) {
    probe();
    // Read as stored: the texts are only compared, and this runs once per differing row.
    const std::string_view policy = rows.column_type(0) == SQLITE_TEXT ? rows.column_text(0) : std::string_view();
    // Rows whose policy is not applicable are left out of all three counts, so they do not block
    // the check.
    if (!is_applicable_row_policy(parse_row_policy(policy))) continue;
    // With choices NULL, "source", "source" and "target" the counts are 1 unresolved, 2 source and
    // 1 target; any other stored value throws.
    if (rows.column_type(3) == SQLITE_NULL) {
      ++counts.unresolved;
    } else if (rows.column_type(3) == SQLITE_TEXT && rows.column_text(3) == "source") {
      ++counts.source;
    } else if (rows.column_type(3) == SQLITE_TEXT && rows.column_text(3) == "target") {
      ++counts.target;
    } else {
      throw invalid_row_decision_error();
    }
  }
  return counts;
}

RowCheckResult check_row_structure(const backup::BackupTasks& tasks, std::string_view window_label,
                                   std::string_view task_id, std::string_view expected_revision) {
  backup::BackupTaskGuard checkout =
      backup::checkout_backup_task(tasks, window_label, task_id, backup::BackupTaskPhase::ImportPlanned);
  std::optional<backup::BackupTaskState> state = checkout.take_state();
  PlannedRestore* planned = nullptr;
  if (state && state->phase() == backup::BackupTaskPhase::ImportPlanned) {
    try {
      planned = &state->contents_as<PlannedRestore>();
    } catch (const CommandError&) {
      // State that holds something other than a planned restore is treated like missing state.
      planned = nullptr;
    }
  }
  // Without its plan the task cannot go on: the checkout ends unparked, which ends the task.
  if (planned == nullptr) throw backup::backup_task_unavailable();

  // Errors are kept here and not thrown at once, because the task must be parked before the caller
  // sees them.
  std::optional<RowCheckResult> result;
  std::optional<CommandError> failure;
  if (checkout.cancelled()) {
    failure = backup::backup_task_cancelled();
  } else {
    const backup::Checkpoint probe = row_check_probe(*planned, checkout);
    // The scope ends with this block, so the handler is gone before the state that owns the plan
    // connection is moved into the park call.
    backup::CancelHandlerScope plan_handler(planned->plan, planned->opened.cancel);
    try {
      result = run_row_check(*planned, probe, expected_revision);
    } catch (const CommandError& e) {
      failure = e;
    }
    // An interrupted statement, or a result that a cancellation overtook, is the check's cancellation.
    if (planned->opened.cancel->load(std::memory_order_relaxed)) failure = row_check_cancelled_error();
  }
  // The park fails for a task cancelled meanwhile, which then ends; the check's own failure comes first.
  std::optional<CommandError> park_failure;
  // `planned` points into `state`, so it must not be used once the state has been moved here.
  try {
    backup::park_backup_task(std::move(checkout), std::move(*state));
  } catch (const CommandError& e) {
    park_failure = e;
  }
  if (failure) throw *failure;
  if (park_failure) throw *park_failure;
  // Without a failure the check has run to its end, so the result is set.
  return *result;
}

}  // namespace qm::restore
