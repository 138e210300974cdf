// The backup commands' handlers and background bodies built so far: the export (sources, capture, write),
// the import open and plan, the review pages, the row choices and their structural check of a planned
// restore, the program staging of a restore review and its storage requests, the apply, the two cancels (one body for
// the export and the import), the window-teardown cancel and the start-up staging cleanup, the bridge that
// turns the page's progress channel into the engine's ProgressSink, and write_export_file, the general
// saving of an exported file. The sources, the capture, the plan, the program staging and the apply run
// in the storage queue with `Db` held; the write, the open, the review, the row choices, the row check, the stage
// storage requests and the cancels run beside it and never take `Db` (the cancels only take the task
// registry's lock, held for moments).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_progress.h"
#include "backup/backup_source.h"
#include "backup/backup_tasks.h"
#include "backup/passphrase.h"
#include "commands/command_fwd.h"
#include "core/sqlite.h"
#include "json/record.h"
#include "restore/5_apply/import_apply.h"
#include "restore/base/requests.h"
#include "restore/3_check/row_check.h"
#include "restore/4_programs/program_staging.h"
#include "shell/plugins/channel.h"

namespace qm::commands {

// The reply of a capture: the task id as sent and the archive format.
struct ExportCapture {
  std::string task_id;
  std::uint32_t format = 0;
};
constexpr auto describe_record(json::RecordTag<ExportCapture>) {
  using namespace qm::json;
  return record<ExportCapture>("ExportCapture", Unknown::refuse, member("taskId", &ExportCapture::task_id),
                               member("format", &ExportCapture::format));
}

// The reply of an apply: the task id as sent and the archive format, followed in the same object by the
// members of the restore's summary.
struct ImportApplyResult {
  std::string task_id;
  std::uint32_t format = 0;
  std::string restore_id;
  std::uint64_t domain_rows = 0;
  std::uint64_t files = 0;
  std::uint64_t plugins = 0;
  std::uint64_t credentials = 0;
  bool cleanup_pending = false;
  friend bool operator==(const ImportApplyResult&, const ImportApplyResult&) = default;
};
constexpr auto describe_record(json::RecordTag<ImportApplyResult>) {
  using namespace qm::json;
  return record<ImportApplyResult>(
      "ImportApplyResult", Unknown::refuse, member("taskId", &ImportApplyResult::task_id),
      member("format", &ImportApplyResult::format), member("restoreId", &ImportApplyResult::restore_id),
      member("domainRows", &ImportApplyResult::domain_rows), member("files", &ImportApplyResult::files),
      member("plugins", &ImportApplyResult::plugins), member("credentials", &ImportApplyResult::credentials),
      member("cleanupPending", &ImportApplyResult::cleanup_pending));
}
// The reply of the task `task_id` for its applied restore.
ImportApplyResult import_apply_result(std::string task_id, const restore::RestoreSummary& summary);

// "backup_export_sources": {} → the keys of the live blobs that have no file, in key order.
shell::Reply backup_export_sources(CommandCall& call);
// "backup_export_capture": {taskId, progress} → {taskId, format: 2}. Registers the export task for the
// calling window before any work; the snapshot is parked in it.
shell::Reply backup_export_capture(CommandCall& call);
// "backup_export_write": {taskId, password, destination} → null. Ends the export task whatever happens.
shell::Reply backup_export_write(CommandCall& call);
// "write_export_file": {path, content, base64?} → null; failures are plain texts.
shell::Reply write_export_file(CommandCall& call);

// The bodies. The capture's takes the registered task over: parked with the snapshot on success, ended
// otherwise. The shipped programs are resolved before `Db` is taken.
ExportCapture backup_export_capture_blocking(shell::App& app, backup::BackupTaskGuard task,
                                             const backup::ProgressSink& progress, const std::string& task_id);
void backup_export_write_blocking(shell::App& app, backup::BackupTaskRef task, backup::Passphrase password,
                                  const std::filesystem::path& destination);
// Writes `bytes` (the content, or its Base64 decoding) to `path` in place of any old file, refusing a
// folder that is or lies in `data_dir`; throws shell::TextRejection with the failure's text.
void write_export_file_blocking(const std::string& path, const std::string& content, bool base64,
                                const std::optional<std::filesystem::path>& data_dir);

// "backup_export_cancel" and "backup_import_cancel": {taskId} → null. The calling window's task with
// that id is cancelled; no match changes nothing.
shell::Reply backup_export_cancel(CommandCall& call);
shell::Reply backup_import_cancel(CommandCall& call);

// "backup_import_open": {taskId, source, password, progress} → the ImportOpenResult. Registers the task
// for the calling window, then opens and preflights the archive on the blocking pool beside the storage
// queue (the body never takes `Db`); the task stays parked as ImportOpened on success only.
shell::Reply backup_import_open(CommandCall& call);

// The open body: check_backup_source with the task's guard and `BackupStaging`.
backup::ImportOpenResult backup_import_open_blocking(shell::App& app, std::string task_id, std::string source,
                                                     backup::BackupTaskGuard guard, backup::Passphrase password,
                                                     shell::Channel progress);

// "backup_import_plan": {taskId, progress} → the plan summary. Queued: its body holds `Db` for the
// whole plan, so no other storage command writes the library while it compares.
shell::Reply backup_import_plan(CommandCall& call);

// The plan's body: the shipped plugin root first (its absence answers "backup/incomplete" "runtime
// bundled programs are unavailable" without locking `Db` or touching the task), then the plan under the
// `Db` lock. Answers the summary's JSON text.
std::string backup_import_plan_blocking(shell::App& app, std::string_view window_label, std::string_view task_id,
                                        backup::ProgressSink progress);

// "backup_import_review": {taskId, query} → one ReviewPage of the calling window's planned task.
shell::Reply backup_import_review(CommandCall& call);
// "backup_import_choose_rows": {taskId, request} → {revision, changed}.
shell::Reply backup_import_choose_rows(CommandCall& call);

// "backup_import_check_rows": {taskId, expectedRevision} → {revision, selectedSourceRows, issues,
// constraintsPassed}. Works on the task's side databases only, beside the storage queue.
shell::Reply backup_import_check_rows(CommandCall& call);
restore::RowCheckResult backup_import_check_rows_blocking(backup::BackupTaskRef task,
                                                          std::string_view expected_revision);

// "backup_import_stage_program": {taskId, request: ProgramStageRequest} → {token, storage}. Queued: the
// body holds `Db` and reads the live database inside a "BEGIN DEFERRED" transaction it never commits. A
// consent sent by any window but the main window counts as none.
shell::Reply backup_import_stage_program(CommandCall& call);

// "backup_import_stage_storage": {taskId, token, query: ProgramStageQuery} → the query's JSON answer.
// Runs beside the storage queue: it touches only the stage's own database.
shell::Reply backup_import_stage_storage(CommandCall& call);

// "backup_import_apply": {taskId, request: RestoreRequest, progress} → the ImportApplyResult. Queued: the
// body holds `Db` for the whole apply, which ends the task whatever its outcome. A staged result's consent
// sent by any window but the main window counts as none.
shell::Reply backup_import_apply(CommandCall& call);
// The apply's body on the locked live connection.
restore::RestoreSummary backup_import_apply_blocking(backup::BackupTaskRef task, sql::Connection& live,
                                                     const std::filesystem::path& data_dir,
                                                     const restore::RestoreRequest& request,
                                                     const backup::ProgressSink& progress);

// The reader's consent to load a program from the backup counts only when the main window sends it: a
// request or staged result from any other window (which may own a task of its own) is read as carrying
// no consent.
void read_consent_from_window(restore::ProgramStageRequest& request, std::string_view window_label);
void read_consent_from_window(restore::ProgramResults& results, std::string_view window_label);

// The body of "backup_import_stage_program" on the locked live connection: the staging inside a read
// transaction that is rolled back whatever happened ("BEGIN DEFERRED" failing is the mapped database
// error, and nothing is staged).
restore::ProgramStorage backup_import_stage_program_blocking(backup::BackupTaskRef task, sql::Connection& live,
                                                             const std::filesystem::path& data_dir,
                                                             const restore::ProgramStageRequest& request);

// The body both cancels share.
void backup_task_cancel_blocking(backup::BackupTaskRef task);

// The window-teardown body: cancels whatever task the destroyed window owned (nothing without a
// registry). Failures are logged by the cancellation.
void cancel_backup_task_blocking(shell::App& app, std::string window_label);

// The start-up cleanup of the staging root, on the blocking pool; logs its outcome, never throws.
void startup_backup_staging_cleanup_blocking(const std::filesystem::path& staging_root);

// The progress channel of a backup command as the engine sends on it: each JSON text is one message;
// a closed channel or a gone page refuses (false).
backup::ProgressSink progress_sink_of(shell::Channel channel);

}  // namespace qm::commands
