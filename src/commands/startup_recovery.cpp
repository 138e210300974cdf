#include "commands/startup_recovery.h"

#include "blobs/blob_leftovers.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_settled_mark.h"
#include "commands/projection_commands.h"
#include "core/log.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "import/import_session.h"
#include "library/import_cleanup.h"
#include "library/library_cleanup.h"
#include "plugins/plugin_asset_reconcile.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_staging.h"
#include "plugins/restore_candidates.h"

namespace qm::commands {

void startup_recovery_blocking(shell::App& app) {
  auto* db = app.try_state<db::Db>();
  auto* data_dir = app.try_state<db::DataDir>();
  auto* session = app.try_state<import::ImportSession>();
  if (db == nullptr || data_dir == nullptr || session == nullptr) return;
  // First: the settled mark this start took is made durably gone, so that nothing this run leaves could
  // pass for settled at the next start (a blob write or delete that comes sooner does it itself).
  try {
    blobs::keep_blobs_unsettled(data_dir->path());
  } catch (const CommandError& e) {
    log::warn(kStartupRecoveryTarget, "blob store mark not flushed: {}", e.display());
  }
  recover_staged_events(*db, *data_dir);
  try {
    library::resume_book_file_cleanup(*db, data_dir->path());
  } catch (const CommandError& e) {
    log::warn(kStartupRecoveryTarget, "book removal recovery deferred: {}", e.display());
  }
  try {
    library::recover_interrupted_imports(*db, data_dir->path(), session->id);
  } catch (const CommandError& e) {
    log::warn(kStartupRecoveryTarget, "interrupted import recovery deferred: {}", e.display());
  }
  // After the import clean-up, which removes the staging files of the imports it finishes by name: what
  // is left of earlier runs' blob writes goes by age, and the files of deleted rows by their digests, but
  // only when the last run did not end settled (or this start cannot tell): after one that did, nothing
  // here grows with the library.
  auto* last = app.try_state<blobs::LastBlobRun>();
  if (last == nullptr || !last->settled()) {
    bool whole = false;
    try {
      whole = blobs::sweep_deleted_blob_files(*db, data_dir->path());
    } catch (const CommandError& e) {
      log::warn(kStartupRecoveryTarget, "deleted blob file recovery deferred: {}", e.display());
    }
    try {
      whole = db->with([&](sql::Connection& conn) { return plugins::recover_plugin_assets(conn, data_dir->path()); }) &&
              whole;
    } catch (const CommandError& e) {
      log::warn(kStartupRecoveryTarget, "plugin asset recovery deferred: {}", e.display());
      whole = false;
    }
    blobs::remove_stale_blob_staging_files(data_dir->path(), session->started);
    if (whole && last != nullptr) {
      last->recovered();
      log::info(kStartupRecoveryTarget, "what the last run left of the blob store is settled");
    }
  }
  plugins::remove_stale_staging_dirs(data_dir->path() / plugins::kPluginsDirName, session->started);
  plugins::remove_unheld_restore_candidates(data_dir->path() / plugins::kPluginsDirName);
}

}  // namespace qm::commands
