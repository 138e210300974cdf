#include "app/desktop_seams.h"

#include "app/database_wiring.h"
#include "app/projection_wiring.h"
#include "assistant/context_bundle.h"
#include "assistant/context_bundle_publication.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "blobs/blob_sessions.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_settled_mark.h"
#include "core/log.h"
#include "db/database.h"
#include "blobs/inline_blob_move.h"
#include "commands/backup_commands.h"
#include "commands/capability_change_commands.h"
#include "commands/cover_commands.h"
#include "commands/plugin_protocol.h"
#include "commands/projection_commands.h"
#include "commands/resource_preview_commands.h"
#include "commands/startup_recovery.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "desktop/desktop_shell.h"
#include "desktop/window_state.h"
#include "library/cover_store.h"
#include "local_api/local_api_service.h"
#include "plugins/installed_plugins.h"
#include "plugins/plugin_asset_reconcile.h"
#include "plugins/plugin_update_recovery.h"
#include "resources/directory_grants.h"
#include "resources/external_previews.h"
#include "resources/resource_files.h"
#include "restore/files/full_restore_journal.h"

namespace qm::app {

namespace {

// Every step of a planned restore proves the live database still has its plan's digest, which covers
// the window placement's row: while the backup registry holds a planned restore the debounced placement
// saves wait, and its end saves the placement once.
class PlacementSavesWaitForPlannedRestore final : public backup::PlannedRestoreListener {
 public:
  PlacementSavesWaitForPlannedRestore(std::weak_ptr<shell::App> app, std::shared_ptr<desktop::MainWindowPlacement> state)
      : app_(std::move(app)), state_(std::move(state)) {}

  void planned_restore_started() noexcept override { desktop::hold_window_placement_saves(*state_); }
  void planned_restore_ended() noexcept override {
    if (const std::shared_ptr<shell::App> app = app_.lock())
      desktop::release_window_placement_saves(*app, desktop::kMainWindowLabel, state_);
  }

 private:
  std::weak_ptr<shell::App> app_;  // the registry lives in the App: no counted reference back
  std::shared_ptr<desktop::MainWindowPlacement> state_;
};

void restore_main_window_placement(shell::App& app) {
  desktop::restore_window_bounds(app, desktop::kMainWindowLabel);
  const auto* tasks = app.try_state<backup::BackupTasks>();
  std::shared_ptr<desktop::MainWindowPlacement> placement = app.shared_state<desktop::MainWindowPlacement>();
  if (tasks && placement) {
    tasks->set_planned_restore_listener(
        std::make_shared<PlacementSavesWaitForPlannedRestore>(app.handle(), std::move(placement)));
  }
}

}  // namespace

DesktopSeams default_desktop_seams() {
  DesktopSeams seams;
  // A member left empty does nothing at its step (see DesktopSeams).
  seams.manage_local_api = [](shell::AppBuilder& builder) { builder.manage<local_api::LocalApi>(); };
  seams.manage_blob_read_sessions = [](shell::AppBuilder& builder) { builder.manage<blobs::BlobReadSessions>(); };
  seams.manage_blob_write_sessions = [](shell::AppBuilder& builder) { builder.manage<blobs::BlobWriteSessions>(); };
  // Context resources prove the context source revision and hold a valid bundle, as the bundle store
  // decides.
  seams.manage_resource_files = [](shell::AppBuilder& builder) {
    builder.manage<resources::ResourceFiles>(resources::ContextProof{&assistant::check_context_source_revision,
                                                                     &assistant::validate_context_bundle_bytes});
  };
  seams.manage_directory_grants = [](shell::AppBuilder& builder) { builder.manage<resources::DirectoryGrants>(); };
  seams.manage_external_previews = [](shell::AppBuilder& builder, std::shared_ptr<shell::Opener> opener) {
    builder.manage<resources::ExternalPreviews>(
        [opener = std::move(opener)](const std::string& path) { return opener->open(path); });
  };
  seams.init_external_previews = &commands::init_external_previews;
  seams.exit.cleanup_external_previews = &commands::cleanup_external_previews;
  seams.restore_window_bounds = &restore_main_window_placement;
  seams.exit.save_main_window_placement_on_exit = &desktop::save_main_window_placement_on_exit;
  fill_desktop_seams(seams);
  install_database_parts();
  install_projection_appliers();
  commands::install_capability_change_commands();
  seams.open_database_hooks.run_full_restore_journal = [](sql::Connection& conn, const db::DataDir& data_dir) {
    restore::run_full_restore_journal(conn, data_dir.path());
  };
  fill_migration_replays(seams.open_database_hooks.migrations);
  seams.open_database_hooks.migrations.migrate_legacy_cover_urls = &library::migrate_legacy_cover_urls;
  seams.open_database_hooks.migrations.migrate_inline_blobs = &blobs::migrate_inline_blobs;
  seams.serve_cover_scheme_request = &commands::serve_cover_scheme_request;
  seams.respond_plugin_protocol = [](shell::App& app, const shell::SchemeContext&, const shell::SchemeRequest& request) {
    return commands::respond_plugin_protocol(app, request);
  };
  seams.apply_plugin_sandbox_policy = &commands::apply_plugin_sandbox_policy;
  seams.startup_recovery_blocking = &commands::startup_recovery_blocking;
  seams.recover_plugin_updates = [](sql::Connection& conn, const std::filesystem::path& plugins_dir) {
    plugins::recover_plugin_updates(conn, plugins_dir);
    plugins::remove_uninstalled_plugin_trees(plugins_dir);
  };
  seams.recover_blob_writes = [](sql::Connection& conn, const std::filesystem::path& data_dir) {
    // Only the records of puts whose rows were not yet on disk are read here; the files of deleted rows
    // are the background recovery's, after a run that did not end settled. Nothing keeps the start from
    // going on.
    const bool settled = blobs::take_blobs_settled_mark(data_dir);
    try {
      blobs::settle_blob_puts(conn, data_dir);
    } catch (const CommandError& e) {
      log::warn(db::kStorageBlobsTarget, "interrupted blob write recovery deferred: {}", e.display());
    }
    return settled;
  };
  seams.exit.settle_blob_store = [](shell::App& app) {
    auto* db = app.try_state<db::Db>();
    auto* data_dir = app.try_state<db::DataDir>();
    const auto* last = app.try_state<blobs::LastBlobRun>();
    if (db == nullptr || data_dir == nullptr) return;
    db->with([&](sql::Connection& conn) {
      // What waits for the log goes either way; the mark only when the last run's leftovers are settled too.
      if (last != nullptr && last->nothing_left()) {
        blobs::settle_blob_store_at_exit(conn, data_dir->path());
      } else {
        blobs::database_log_on_disk(conn);
      }
    });
  };
  seams.create_backup_tasks = [](shell::App& app) {
    const auto& tasks = app.manage<backup::BackupTasks>();
    // A thread that cannot start throws, which stops start-up.
    backup::start_backup_task_cleanup(tasks, [](std::weak_ptr<backup::BackupTaskRegistry> registry) {
      shell::SystemClock clock;
      backup_task_cleanup_loop(clock, [&registry](shell::Clock::TimePoint now) {
        return backup::expire_idle_backup_task(registry, now);
      });
    });
  };
  seams.create_backup_staging = [](shell::App& app, const std::filesystem::path& root) {
    app.manage<backup::BackupStaging>(root);
    BlockingPool::Job job;
    job.run = [root](std::uint64_t) { commands::startup_backup_staging_cleanup_blocking(root); };
    app.blocking_pool().submit(std::move(job));
  };
  seams.exit.cancel_backup_task_blocking = &commands::cancel_backup_task_blocking;
  return seams;
}

}  // namespace qm::app