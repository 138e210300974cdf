// The backup commands' handlers and background bodies built so far: the two cancels (one body for the
// export and the import), the structural check of the row choices, the window-teardown cancel and the start-up staging cleanup, and the bridge
// that turns the page's progress channel into the engine's ProgressSink. The cancels run beside the
// storage queue and never take `Db`: they only take the task registry's lock, held for moments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backup/backup_progress.h"
#include "backup/backup_tasks.h"
#include "commands/command_fwd.h"
#include "restore/row_structure.h"
#include "shell/plugins/channel.h"

namespace qm::commands {

// "backup_export_cancel" and "backup_import_cancel": {taskId} → null. The calling window's task with
// that id is cancelled; no match changes nothing.
shell::Reply backup_export_cancel(CommandCall& call);
shell::Reply backup_import_cancel(CommandCall& call);

// "backup_import_check_rows": {taskId, expectedRevision} → {revision, selectedSourceRows, issues,
// constraintsPassed}. Works on the task's side databases only, beside the storage queue.
shell::Reply backup_import_check_rows(CommandCall& call);
restore::RowCheckResult backup_import_check_rows_blocking(const backup::BackupTasks& tasks,
                                                          std::string_view window_label, std::string_view task_id,
                                                          std::string_view expected_revision);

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
