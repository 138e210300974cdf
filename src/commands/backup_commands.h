// The backup commands' handlers and background bodies built so far: the two cancels (one body for the
// export and the import), the program staging of a restore review and its storage requests, the
// window-teardown cancel and the start-up staging cleanup, and the bridge that turns the page's progress
// channel into the engine's ProgressSink. The cancels and the storage requests run beside the storage
// queue and never take `Db`; the cancels only take the task registry's lock, held for moments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backup/backup_progress.h"
#include "backup/backup_tasks.h"
#include "commands/command_fwd.h"
#include "core/sqlite.h"
#include "restore/program_stage.h"
#include "restore/restore_requests.h"
#include "shell/plugins/channel.h"

namespace qm::commands {

// "backup_export_cancel" and "backup_import_cancel": {taskId} → null. The calling window's task with
// that id is cancelled; no match changes nothing.
shell::Reply backup_export_cancel(CommandCall& call);
shell::Reply backup_import_cancel(CommandCall& call);

// "backup_import_stage_program": {taskId, request: ProgramStageRequest} → {token, storage}. Queued: the
// body holds `Db` and reads the live database inside a "BEGIN DEFERRED" transaction it never commits. A
// consent sent by any window but the main window counts as none.
shell::Reply backup_import_stage_program(CommandCall& call);

// "backup_import_stage_storage": {taskId, token, query: ProgramStageQuery} → the query's JSON answer.
// Runs beside the storage queue: it touches only the stage's own database.
shell::Reply backup_import_stage_storage(CommandCall& call);

// The reader's consent to load a program from the backup counts only when the main window sends it: a
// request or staged result from any other window (which may own a task of its own) is read as carrying
// no consent.
void read_consent_from_window(restore::ProgramStageRequest& request, std::string_view window_label);
void read_consent_from_window(restore::ProgramResults& results, std::string_view window_label);

// The body of "backup_import_stage_program" on the locked live connection: the staging inside a read
// transaction that is rolled back whatever happened ("BEGIN DEFERRED" failing is the mapped database
// error, and nothing is staged).
restore::ProgramStorage backup_import_stage_program_blocking(const backup::BackupTasks& tasks, std::string_view window_label,
                                                             std::string_view task_id, sql::Connection& live,
                                                             const std::filesystem::path& data_dir,
                                                             const restore::ProgramStageRequest& request);

// The body both cancels share.
void backup_task_cancel_blocking(const backup::BackupTasks& tasks, std::string_view window_label,
                                 std::string_view task_id);

// The window-teardown body: cancels whatever task the destroyed window owned (nothing without a
// registry). Failures are logged by the cancellation.
void cancel_backup_task_blocking(shell::App& app, std::string window_label);

// The start-up cleanup of the staging root, on the blocking pool; logs its outcome, never throws.
void startup_backup_staging_cleanup_blocking(const std::filesystem::path& staging_root);

// The progress channel of a backup command as the engine sends on it: each JSON text is one message;
// a closed channel or a gone page refuses (false).
backup::ProgressSink progress_sink_of(shell::Channel channel);

}  // namespace qm::commands
