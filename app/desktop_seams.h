// DesktopSeams: the work of the domains that start-up and exit call, in the order the builder and the
// setup step call it. Every member may be empty; an empty member means the part is not in this build, and
// the step does nothing (the state is not registered, the scheme answers 501 naming itself) — it never
// pretends to have done the work. default_desktop_seams() fills the members of the parts in the program.
// Plain data; read on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "shell/app_builder.h"
#include "app/exit_steps.h"
#include "shell/exit_coordination.h"
#include "shell/opener.h"
#include "shell/uri_scheme.h"
#include "db/database.h"

namespace qm::app {

struct DesktopSeams {
  // ---- builder ----
  // The single-instance plugin's start: in a later launch it forwards the launch to the running instance
  // and ends the process.
  std::function<void(shell::App&)> start_single_instance;
  // From the first exit request on, later launches wait for the instance that follows this one.
  std::function<void()> stop_taking_second_launches;
  // Runs the restart so that the run it starts holds the single-instance lock from the first moment.
  std::function<void(const std::function<void()>& relaunch)> relaunch_holding_single_instance;
  // The single-instance callback: a second launch's arguments and working directory.
  std::function<void(shell::App&, std::vector<std::string> args, std::optional<std::filesystem::path> cwd)>
      on_second_instance;
  // The responders of the two custom schemes.
  std::function<shell::SchemeResponse(shell::App&, const shell::SchemeContext&, const shell::SchemeRequest&)> respond_plugin_protocol;
  std::function<shell::SchemeResponse(shell::App&, const shell::SchemeRequest&)> serve_cover_scheme_request;
  // Managed state registered by the builder after ExitCoordination, in this order.
  std::function<void(shell::AppBuilder&)> manage_local_api;
  std::function<void(shell::AppBuilder&, std::vector<std::string> startup_paths)> manage_external_open_queue;
  std::function<void(shell::AppBuilder&)> manage_blob_read_sessions;
  std::function<void(shell::AppBuilder&)> manage_blob_write_sessions;
  std::function<void(shell::AppBuilder&)> manage_resource_files;
  std::function<void(shell::AppBuilder&)> manage_directory_grants;
  // The previews open their copies with the desktop start's opener.
  std::function<void(shell::AppBuilder&, std::shared_ptr<shell::Opener> opener)> manage_external_previews;

  // ---- setup, in its order ----
  std::function<void(shell::App&)> init_external_previews;          // throws CommandError; failure is logged
  std::function<void(shell::App&)> register_start_at_login;         // throws to stop start-up
  std::function<void(shell::App&)> create_backup_tasks;             // creates and manages BackupTasks, starts its thread
  std::function<void(shell::App&, const std::filesystem::path& root)> create_backup_staging;  // manages BackupStaging
  db::OpenDatabaseHooks open_database_hooks;
  std::function<void(sql::Connection&, const std::filesystem::path& plugins_dir)> recover_plugin_updates;
  // Settles the blob writes the last run left and answers whether it ended settled: the background
  // recovery then skips its walks of the library's rows and files.
  std::function<bool(sql::Connection&, const std::filesystem::path& data_dir)> recover_blob_writes;
  std::function<void(shell::App&, sql::Connection&)> load_desktop_preferences_at_startup;
  std::function<void(shell::App&)> startup_recovery_blocking;       // runs on the blocking pool
  std::function<void(shell::App&, shell::WindowSpec&)> apply_plugin_sandbox_policy;
  // Applies the saved placement, registers its state, shows and focuses the window, and makes its
  // debounced saves wait while BackupTasks holds a planned restore. Empty: the window is shown and
  // focused without a saved placement.
  std::function<void(shell::App&)> restore_window_bounds;

  // ---- exit ----
  ExitSeams exit;
};

DesktopSeams default_desktop_seams();

// The seams the desktop integration fills (single instance, external-open queue, start at login, the
// start-up file-association synchronisation).
void fill_desktop_seams(DesktopSeams& seams);

}  // namespace qm::app