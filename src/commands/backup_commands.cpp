#include "commands/backup_commands.h"

#include <openssl/crypto.h>

#include <utility>

#include "backup/backup_staging.h"
#include "commands/command_call.h"

namespace qm::commands {

namespace {

shell::Reply run_backup_cancel(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  call.blocking([&] { backup_task_cancel_blocking(tasks, owner, task_id); });
  return shell::ok_null();
}

// The passphrase argument as the secret buffer, its text in the call's own arguments overwritten, so the
// one copy left is the one wiped when the open ends.
backup::Passphrase take_password_argument(CommandCall& call) {
  backup::Passphrase password(call.args().required<std::string>("password"));
  if (auto* body = std::get_if<nlohmann::json>(&call.request.body); body != nullptr && body->is_object()) {
    if (const auto it = body->find("password"); it != body->end() && it->is_string()) {
      std::string& text = it->get_ref<std::string&>();
      if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
      text.clear();
    }
  }
  return password;
}

}  // namespace

shell::Reply backup_import_open(CommandCall& call) {
  std::string task_id = call.args().required<std::string>("taskId");
  std::string source = call.args().required<std::string>("source");
  backup::Passphrase password = take_password_argument(call);
  shell::Channel progress = shell::decode_channel(call.app, call.request, "progress");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  backup::BackupTaskGuard guard = backup::register_backup_task(tasks, call.request.window, task_id);
  shell::App& app = call.app;
  const backup::ImportOpenResult result = call.blocking([&] {
    return backup_import_open_blocking(app, std::move(task_id), std::move(source), std::move(guard),
                                       std::move(password), std::move(progress));
  });
  return shell::OkJson{backup::encode_import_open_json(result)};
}

backup::ImportOpenResult backup_import_open_blocking(shell::App& app, std::string task_id, std::string source,
                                                     backup::BackupTaskGuard guard, backup::Passphrase password,
                                                     shell::Channel progress) {
  const backup::BackupTasks& tasks = app.body_state<backup::BackupTasks>();
  const backup::BackupStaging& staging = app.body_state<backup::BackupStaging>();
  return backup::check_backup_source(tasks, std::move(guard), task_id, source, std::move(password), staging,
                                     progress_sink_of(std::move(progress)));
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
