/*
 * Writes a batch of row decisions into the plan database of a restore under review. The public
 * function borrows the planned restore through run_planned_restore_step and leaves the work to
 * store_row_choices. That one turns away a malformed batch first, then does the rest in one
 * immediate transaction: compare the revision, check and apply the edits in order, write the
 * revision back. A refusal or a cancel leaves by exception from inside that transaction, so edits
 * already applied go with it.
 */
#include "restore/2_review/row_choices.h"

#include <algorithm>
#include <vector>

#include "core/transaction.h"
#include "core/uuid.h"
#include "db/query.h"
#include "db/row_text.h"
#include "restore/base/planned_task_step.h"
#include "restore/base/row_policy.h"
#include "restore/2_review/review_pages.h"

namespace qm::restore {

namespace {

constexpr std::size_t kMaxChoiceTableBytes = 256;
constexpr std::size_t kMaxChoiceEdits = 100;

RowChoiceResult store_row_choices(PlannedRestore& stage, const RowChoiceRequest& request,
                                  const backup::BackupTaskGuard& checkout) {
  // Checked before the transaction, so a malformed batch takes no write lock.
  if (request.edits.empty() || request.edits.size() > kMaxChoiceEdits || !parse_uuid(request.expected_revision)) {
    throw invalid_row_decision_error();
  }
  return sql::in_immediate_transaction(stage.plan, [&] {
    // Read under the write lock: no other writer can renew the revision between this comparison
    // and the update at the end.
    if (query_row_decision_revision(stage.plan) != request.expected_revision) {
      throw CommandError::backup_changed("Backup row choices changed after review");
    }
    sql::CachedStatement lookup = db::prepare_cached_statement(
        stage.plan,
        "SELECT policy,source_digest,target_digest,choice FROM row_matches WHERE table_name=?1 AND entry_id=?2");
    // Names the row by entry_id alone, as the repeat check does, so ids must be unique across the
    // plan's tables. The lookup has tied the id to the edit's table by then.
    sql::CachedStatement update =
        db::prepare_cached_statement(stage.plan, "UPDATE row_matches SET choice=?1 WHERE entry_id=?2");
    // The entry ids of the earlier edits: at most 99, so a scan costs less than a set's allocations.
    std::vector<std::int64_t> seen;
    seen.reserve(request.edits.size());
    std::uint64_t changed = 0;
    for (const RowChoiceEdit& edit : request.edits) {
      backup::backup_cancelled_error(checkout);
      if (edit.table.size() > kMaxChoiceTableBytes || !stage.tables.contains(edit.table) || edit.entry_id < 1 ||
          edit.entry_id > kMaxReviewEntryId || std::ranges::find(seen, edit.entry_id) != seen.end()) {
        throw invalid_row_decision_error();
      }
      seen.push_back(edit.entry_id);
      // Stays empty for RowChoice::clear and is then bound as NULL, the stored form of "no
      // decision".
      std::optional<std::string_view> wanted;
      if (edit.choice == RowChoice::source) wanted = "source";
      if (edit.choice == RowChoice::target) wanted = "target";
      // Read in place: whether the entry takes a choice, and whether this one changes it.
      const auto entry = db::query_row_optional(*lookup, {edit.table, edit.entry_id}, [&](const db::Row& r) {
        // The views belong to the statement's current row, so only two booleans leave the lambda.
        const std::string_view policy = db::text_view(r, 0);
        const std::optional<std::string_view> source_digest = db::optional_text_view(r, 1);
        const std::optional<std::string_view> target_digest = db::optional_text_view(r, 2);
        const std::optional<std::string_view> stored = db::optional_text_view(r, 3);
        // Two empty optionals compare equal: clearing an undecided entry changes nothing, choosing
        // "source" for it does.
        return std::make_pair(row_selectable(parse_row_policy(policy), source_digest, target_digest), stored != wanted);
      });
      // Also refuses a clear on an entry that takes no choice.
      if (!entry || !entry->first) throw invalid_row_decision_error();
      if (!entry->second) continue;
      db::execute(*update, {wanted, edit.entry_id});
      ++changed;
    }
    backup::backup_cancelled_error(checkout);
    // Three edits of which one differs give changed = 1 and a new revision; with no difference the
    // old one stays, and views built on it remain current.
    const std::string revision = changed > 0 ? new_uuid_v4() : request.expected_revision;
    db::execute_cached(stage.plan, "UPDATE row_decision_state SET revision=?1 WHERE id=1", {revision});
    return RowChoiceResult{revision, changed};
  });
}

}  // namespace

RowChoiceResult set_backup_row_choices(backup::BackupTaskRef task, const RowChoiceRequest& request) {
  return run_planned_restore_step(task, [&](PlannedRestore& stage, const backup::BackupTaskGuard& checkout) {
    return store_row_choices(stage, request, checkout);
  });
}

}  // namespace qm::restore
