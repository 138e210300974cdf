/*
 * Answers whether the rows chosen from the backup hold together once laid over the target, and
 * keeps that answer per choice revision. check_row_structure checks the task out and hands over to
 * check_row_revision, which returns the outcome stored for the revision or has
 * record_row_structure make a new one. The latter lets count_differing_rows turn away open choices
 * before any write, then records issues and outcome in one transaction on the plan database.
 */
#include "restore/3_check/row_check.h"

#include <sqlite3.h>

#include <optional>
#include <utility>

#include "backup/connection_progress_handlers.h"
#include "core/transaction.h"
#include "db/query.h"
#include "restore/base/planned_task_step.h"
#include "restore/base/row_policy.h"
#include "restore/3_check/row_candidate.h"
#include "restore/3_check/row_relations.h"

namespace qm::restore {

RowStructureState record_row_structure(PlannedRestore& planned, const backup::Checkpoint& probe,
                                       std::string_view revision) {
  if (count_differing_rows(planned, probe).unresolved > 0) {
    throw CommandError::backup_incomplete("Choose all applicable rows before checking the overlay");
  }
  return sql::in_deferred_transaction(planned.plan, [&] {
    // Issue ids start again at 1 with each new sink, so the old rows go first; a throw further
    // down rolls both deletions back.
    planned.plan.exec("DELETE FROM row_structure_issues");
    planned.plan.exec("DELETE FROM row_structure_state");
    RowIssueSink sink(planned.plan);
    std::uint64_t selected_source_rows = 0;
    {
      // The block ends the candidate, closing its database and removing its directory, before the
      // outcome is written; its row count is copied out because it goes too.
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
  // Without a target digest the != yields NULL, not true, so rows that only the backup has need
  // the IS NULL test to be counted.
  sql::Statement rows = db::prepare_statement(
      planned.plan,
      "SELECT policy,source_digest,target_digest,choice FROM row_matches WHERE source_digest IS NOT NULL AND "
      "(target_digest IS NULL OR source_digest!=target_digest)");
  while (rows.step()) {
    probe();
    // Read as stored: the texts are only compared, and this runs once per differing row.
    const std::string_view policy = rows.column_type(0) == SQLITE_TEXT ? rows.column_text(0) : std::string_view();
    // A policy that takes no choice is skipped before its choice is read, so a NULL there does not
    // count as unresolved and block the check.
    if (!is_applicable_row_policy(parse_row_policy(policy))) continue;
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

RowStructureState check_row_revision(PlannedRestore& planned, const backup::Checkpoint& probe,
                                     std::string_view expected_revision) {
  const auto cancel_raised = [&planned] { return planned.opened.cancel->load(std::memory_order_relaxed); };
  backup::CancelHandlerScope plan_handler(planned.plan, planned.opened.cancel);
  std::optional<RowStructureState> state;
  try {
    probe();
    if (query_row_decision_revision(planned.plan) != expected_revision) throw stale_row_evidence_error();
    state = query_row_structure_state(planned.plan, expected_revision);
    // The outcome is committed when this returns, so a cancel noticed afterwards withholds the
    // answer but keeps the record, which a later call for the same revision can return.
    if (!state) state = record_row_structure(planned, probe, expected_revision);
  } catch (const CommandError&) {
    // A statement the handler interrupted, or a failure a cancel overtook, is the check's cancellation.
    if (cancel_raised()) throw row_check_cancelled_error();
    throw;
  }
  // So is a result a cancel overtook.
  if (cancel_raised()) throw row_check_cancelled_error();
  return *state;
}

RowCheckResult check_row_structure(backup::BackupTaskRef task, std::string_view expected_revision) {
  return run_planned_restore_step(task, [&](PlannedRestore& planned, const backup::BackupTaskGuard& checkout) {
    const RowStructureState state = check_row_revision(planned, row_check_probe(planned, checkout), expected_revision);
    return RowCheckResult{std::string(expected_revision), state.selected_source_rows, state.issues, state.issues == 0};
  });
}

}  // namespace qm::restore
