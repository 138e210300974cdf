#include "restore/5_apply/import_apply.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/command_error.h"
#include "core/log.h"
#include "core/transaction.h"
#include "core/system_error_text.h"
#include "db/temporary_setting.h"
#include "restore/5_apply/apply_blob_selection.h"
#include "restore/5_apply/apply_program_selection.h"
#include "restore/5_apply/credential_restore.h"
#include "restore/5_apply/plugin_data_restore.h"
#include "restore/5_apply/private_restore.h"
#include "restore/5_apply/row_restore.h"
#include "restore/base/planned_restore.h"
#include "restore/base/planned_task_step.h"
#include "restore/base/target_checks.h"
#include "restore/files/crash_points.h"
#include "restore/files/file_restore.h"
#include "restore/files/full_restore_journal.h"
#include "restore/1_plan/program_review.h"

namespace qm::restore {

namespace {

namespace fsys = std::filesystem;

// The file operations of one apply. A restored credential key is a copy of a secret: its bytes are
// wiped when the operations go, whatever happened to them.
struct RestoreFileSelection {
  std::vector<RestoreFileOperation> operations;

  RestoreFileSelection() = default;
  RestoreFileSelection(const RestoreFileSelection&) = delete;
  RestoreFileSelection& operator=(const RestoreFileSelection&) = delete;
  ~RestoreFileSelection() {
    for (RestoreFileOperation& op : operations) {
      if (auto* key = std::get_if<RestoredCredentialKey>(&op.after); key != nullptr && !key->key.empty())
        OPENSSL_cleanse(key->key.data(), key->key.size());
    }
  }

  // The key the credential restore had to generate, as "secret.key" (which the library did not have), in
  // path order among the others.
  void add_credential_key(const secrets::SecretCipher& key) {
    RestoreFileOperation op{std::string(kRestoreSecretKeyPath), std::nullopt,
                            RestoredCredentialKey{std::vector<std::uint8_t>(key.key().begin(), key.key().end())}};
    const auto at =
        std::lower_bound(operations.begin(), operations.end(), op.path,
                         [](const RestoreFileOperation& a, const std::string& path) { return a.path < path; });
    operations.insert(at, std::move(op));
  }
};

// What any failure of the road answers: a CommandError unchanged, anything else as an internal error.
CommandError failure_of_current_exception() {
  try {
    throw;
  } catch (const CommandError& e) {
    return e;
  } catch (const std::exception& e) {
    return internal_error(exception_text(e));
  } catch (...) {
    return internal_error("backup restore failed");
  }
}

}  // namespace

RestoreSummary apply_backup_restore(backup::BackupTaskRef task, sql::Connection& live, const fsys::path& data_dir,
                                    const RestoreRequest& request, const backup::ProgressSink& progress,
                                    FileSystem& fs) {
  // Never parked: the guard releases the task on every return below, after the planned state is gone.
  CheckedOutPlan checkout = checkout_planned_restore(task);
  PlannedRestore& planned = checkout.planned;
  const backup::BackupTaskGuard& guard = checkout.guard;

  backup::PhaseReporter reporter = backup::start_phase_reporter(task.tasks, progress);
  const backup::Checkpoint checkpoint = [&] { backup::restore_progress_checkpoint(reporter, guard); };

  // The COMMIT below must be on disk before the journal run after it deletes the copies of the old files.
  // The connection's own durability comes back on every way out, outside the transaction.
  std::optional<sql::DurableCommits> durable(std::in_place, live);
  reach_restore_crash_point("after synchronous full");

  // An earlier restore interrupted by a crash, or one whose rollback failed, is settled first; the journal
  // run lifts the write gate that a failed rollback closed, and leaves it closed if it fails too.
  try {
    run_full_restore_journal(live, data_dir, fs);
  } catch (...) {
    throw failure_of_current_exception();
  }

  RestoreSummary summary;
  bool commit_sent = false;
  // The apply and its neighbours check the staged members again and again; a file that shows the stamp of
  // its last passing check is not read again.
  const ApplyMemberChecks member_checks(planned);
  // The rows step's replay and restore facts rewrite every projection row, and the facts' chunk events
  // are written and read back: their pages stay in memory until the transaction commits or rolls back.
  const db::TemporarySetting wide = db::wide_page_cache(live);
  try {
    live.exec("BEGIN IMMEDIATE");
    reach_restore_crash_point("after begin");

    check_restore_target_unchanged(planned, live, data_dir, planned.shipped_programs, checkpoint);
    verify_staged_backup_members(planned, checkpoint);

    const std::vector<SelectedProgram> selected =
        restore_backup_programs(planned, live, data_dir, request.programs, checkpoint);
    const ProgramSchemaMap schemas =
        apply_program_selection(planned, live, data_dir, selected, request.program_results, checkpoint);
    const TakenBlobPaths taken = check_blob_choices(planned, request.files);
    RestoreFileSelection selection;
    selection.operations = apply_blob_selection(planned, taken, selected, checkpoint, fs);
    const PreparedCredentialRestore credentials =
        restore_backup_credentials(planned, live, data_dir, request.credentials, checkpoint);
    if (credentials.generated_key) selection.add_credential_key(*credentials.generated_key);

    const PreparedRestoreFiles journal = prepare_restore_files(live, data_dir, selection.operations, checkpoint, fs);

    const RestoreFactsResult facts = apply_restore_rows(planned, live, request.row_revision, reporter, guard);
    restore_private_blobs(planned, live, taken, checkpoint);
    restore_plugin_data(planned, live, selected, request.program_results, schemas, checkpoint);
    restore_private_kv(live, credentials, checkpoint);
    check_restored_book_files(live, planned, taken);
    reach_restore_crash_point("after rows");

    checkpoint();
    place_restore_files(journal, checkpoint, fs);
    checkpoint();
    reach_restore_crash_point("before marker");
    set_kv_flag(journal, live);
    reach_restore_crash_point("after marker");
    commit_sent = true;
    live.exec("COMMIT");
    reach_restore_crash_point("after commit");

    summary.restore_id = facts.restore_id;
    summary.domain_rows = facts.rows;
    summary.files = selection.operations.size();
    summary.plugins = selected.size();
    summary.credentials = credentials.credentials.size();
  } catch (...) {
    const CommandError failure = cancellation_of(guard, failure_of_current_exception());
    // When the files cannot be put back, this closes the write gate: nothing may write the library
    // until a journal run finishes the rollback. A COMMIT that failed after SQLite began to commit may
    // still stand once the database is opened again: nothing is undone then, and the gate stays closed
    // until that open.
    throw settle_full_restore_failure(live, data_dir, failure, commit_sent, fs);
  }

  try {
    run_full_restore_journal(live, data_dir, fs);
  } catch (const CommandError& e) {
    log::warn(kRestoreApplyLogTarget, "Committed backup restore cleanup deferred: {}", e.display());
    summary.cleanup_pending = true;
  }
  reach_restore_crash_point("after journal run");
  durable.reset();
  reach_restore_crash_point("after synchronous normal");
  return summary;
}

}  // namespace qm::restore
