#include "commands/startup_recovery.h"

#include "blobs/blob_leftovers.h"
#include "commands/projection_commands.h"
#include "core/log.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "import/import_session.h"
#include "library/import_cleanup.h"
#include "library/library_cleanup.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_staging.h"
#include "plugins/restore_candidates.h"

namespace qm::commands {

void startup_recovery_blocking(shell::App& app) {
  auto* db = app.try_state<db::Db>();
  auto* data_dir = app.try_state<db::DataDir>();
  auto* session = app.try_state<import::ImportSession>();
  if (db == nullptr || data_dir == nullptr || session == nullptr) return;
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
  // is left of earlier runs' writes and stagings goes by age.
  blobs::remove_stale_blob_staging_files(data_dir->path(), session->started);
  plugins::remove_stale_staging_dirs(data_dir->path() / plugins::kPluginsDirName, session->started);
  plugins::remove_unheld_restore_candidates(data_dir->path() / plugins::kPluginsDirName);
}

}  // namespace qm::commands
