#include "commands/backup_commands.h"

#include <utility>

#include "backup/backup_staging.h"
#include "commands/command_call.h"
#include "commands/plugin_protocol.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "json/encode.h"
#include "restore/restore_planning.h"
#include "shell/app.h"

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

shell::Reply backup_import_plan(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  shell::Channel channel = shell::decode_channel(call.app, call.request, "progress");
  shell::App& app = call.app;
  const std::string owner = call.request.window;
  std::string summary =
      call.blocking([&] { return backup_import_plan_blocking(app, owner, task_id, progress_sink_of(channel)); });
  return shell::OkJson{std::move(summary)};
}

std::string backup_import_plan_blocking(shell::App& app, std::string_view window_label, std::string_view task_id,
                                        backup::ProgressSink progress) {
  const std::filesystem::path shipped = shipped_plugins_dir(app);
  const backup::BackupTasks& tasks = app.body_state<backup::BackupTasks>();
  const std::filesystem::path& data_dir = app.body_state<db::DataDir>().path();
  const backup::BackupStaging& staging = app.body_state<backup::BackupStaging>();
  const restore::ImportPlanSummary summary = app.body_state<db::Db>().with([&](sql::Connection& conn) {
    return restore::stage_backup_restore(tasks, window_label, task_id, conn, data_dir, shipped, staging,
                                         std::move(progress));
  });
  return json::encode_json_text(summary);
}

shell::Reply backup_export_cancel(CommandCall& call) { return run_backup_cancel(call); }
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
