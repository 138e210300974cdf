#include "commands/backup_commands.h"

#include <utility>

#include "backup/backup_staging.h"
#include "commands/command_call.h"
#include "commands/main_window.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "json/encode.h"
#include "plugin_data/program_stage_query.h"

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

shell::Reply backup_import_stage_program(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  auto request = call.args().required<restore::ProgramStageRequest>("request");
  read_consent_from_window(request, call.request.window);
  shell::App& app = call.app;
  const backup::BackupTasks& tasks = app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  const auto answer = call.blocking([&] {
    const std::filesystem::path data_dir = app.body_state<db::DataDir>().path();
    return app.body_state<db::Db>().with([&](sql::Connection& live) {
      return backup_import_stage_program_blocking(tasks, owner, task_id, live, data_dir, request);
    });
  });
  return shell::OkJson{json::encode_json_text(answer)};
}

shell::Reply backup_import_stage_storage(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  const auto token = call.args().required<std::string>("token");
  auto query = call.args().required<plugin_data::ProgramStageQuery>("query");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  std::string answer = call.blocking(
      [&] { return restore::run_program_stage_storage(tasks, owner, task_id, token, std::move(query)); });
  return shell::OkJson{std::move(answer)};
}

void read_consent_from_window(restore::ProgramStageRequest& request, std::string_view window_label) {
  if (window_label != kMainWindowLabel) request.consented = false;
}

void read_consent_from_window(restore::ProgramResults& results, std::string_view window_label) {
  if (window_label == kMainWindowLabel) return;
  for (auto& [id, result] : results) result.consented = false;
}

restore::ProgramStorage backup_import_stage_program_blocking(const backup::BackupTasks& tasks, std::string_view window_label,
                                                             std::string_view task_id, sql::Connection& live,
                                                             const std::filesystem::path& data_dir,
                                                             const restore::ProgramStageRequest& request) {
  live.exec("BEGIN DEFERRED");
  try {
    restore::ProgramStorage answer = restore::stage_backup_programs(tasks, window_label, task_id, data_dir, live, request);
    if (live.in_transaction()) live.exec("ROLLBACK");
    return answer;
  } catch (...) {
    if (live.in_transaction()) {
      try {
        live.exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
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
