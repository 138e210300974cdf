#include "commands/backup_commands.h"

#include <utility>

#include "backup/backup_staging.h"
#include "commands/command_call.h"
#include "json/encode.h"

namespace qm::commands {

namespace {

shell::Reply run_backup_cancel(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  call.blocking([&] { backup_task_cancel_blocking(tasks, owner, task_id); });
  return shell::ok_null();
}

}  // namespace

shell::Reply backup_export_cancel(CommandCall& call) { return run_backup_cancel(call); }
shell::Reply backup_import_cancel(CommandCall& call) { return run_backup_cancel(call); }

shell::Reply backup_import_check_rows(CommandCall& call) {
  json::CommandArgs args = call.args();
  const auto task_id = args.required<std::string>("taskId");
  const auto expected_revision = args.required<std::string>("expectedRevision");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  const restore::RowCheckResult result =
      call.blocking([&] { return backup_import_check_rows_blocking(tasks, owner, task_id, expected_revision); });
  return shell::OkJson{json::encode_json_text(result)};
}

restore::RowCheckResult backup_import_check_rows_blocking(const backup::BackupTasks& tasks,
                                                          std::string_view window_label, std::string_view task_id,
                                                          std::string_view expected_revision) {
  return restore::check_row_structure(tasks, window_label, task_id, expected_revision);
}

void backup_task_cancel_blocking(const backup::BackupTasks& tasks, std::string_view window_label,
                                 std::string_view task_id) {
  backup::cancel_backup_task(tasks, window_label, task_id);
}

void cancel_backup_task_blocking(shell::App& app, std::string window_label) {
  if (const auto* tasks = app.try_state<backup::BackupTasks>()) backup::cancel_backup_task_logged(*tasks, window_label);
}

void startup_backup_staging_cleanup_blocking(const std::filesystem::path& staging_root) {
  backup::run_backup_staging_cleanup(backup::BackupStaging(staging_root));
}

backup::ProgressSink progress_sink_of(shell::Channel channel) {
  return [channel = std::move(channel)](const std::string& json_text) mutable {
    try {
      return channel.send(shell::OkJson{json_text});
    } catch (...) {
      return false;
    }
  };
}

}  // namespace qm::commands
