#include "commands/backup_commands.h"

#include <utility>

#include "backup/backup_staging.h"
#include "commands/command_call.h"
#include "json/encode.h"
#include "restore/review_pages.h"
#include "restore/row_choices.h"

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

shell::Reply backup_import_review(CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto task_id = args.required<std::string>("taskId");
  const auto query = args.required<restore::ReviewQuery>("query");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  return shell::OkJson{call.blocking(
      [&] { return json::encode_json_text(restore::run_backup_review(tasks, owner, task_id, query)); })};
}

shell::Reply backup_import_choose_rows(CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto task_id = args.required<std::string>("taskId");
  const auto request = args.required<restore::RowChoiceRequest>("request");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  return shell::OkJson{call.blocking(
      [&] { return json::encode_json_text(restore::set_backup_row_choices(tasks, owner, task_id, request)); })};
}
shell::Reply backup_import_cancel(CommandCall& call) { return run_backup_cancel(call); }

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
