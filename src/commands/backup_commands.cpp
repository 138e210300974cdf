#include "commands/backup_commands.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/backup_export.h"
#include "backup/backup_snapshot.h"
#include "backup/backup_staging.h"
#include "commands/command_call.h"
#include "commands/plugin_protocol.h"
#include "core/base64.h"
#include "core/command_error.h"
#include "core/files.h"
#include "db/db.h"
#include "db/data_dir.h"
#include "json/encode.h"
#include "shell/invoke.h"

namespace qm::commands {

namespace {

namespace fs = std::filesystem;

// The description of why a text is no canonical padded Base64, after the decoder refused it.
std::string describe_base64_fault(std::string_view text) {
  if (text.size() % 4 != 0) return "Invalid input length";
  const std::size_t body = text.find('=');
  for (std::size_t i = 0; i < std::min(body, text.size()); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  if (body != std::string_view::npos && text.size() - body > 2) return "Invalid padding";
  for (std::size_t i = body; i < text.size(); ++i) {
    if (text[i] != '=') return "Invalid padding";
  }
  return "Invalid last symbol";
}

shell::Reply run_backup_cancel(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  call.blocking([&] { backup_task_cancel_blocking(tasks, owner, task_id); });
  return shell::ok_null();
}

}  // namespace

shell::Reply backup_export_cancel(CommandCall& call) { return run_backup_cancel(call); }

shell::Reply backup_export_sources(CommandCall& call) {
  shell::App& app = call.app;
  const std::vector<std::string> keys = call.blocking([&] {
    return app.body_state<db::Db>().with([&](sql::Connection& conn) {
      return backup::collect_backup_blob_catalog(conn, app.body_state<db::DataDir>().path());
    });
  });
  return shell::OkJson{json::encode_json_text(keys)};
}

shell::Reply backup_export_capture(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  shell::Channel channel = shell::decode_channel(call.app, call.request, "progress");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  backup::BackupTaskGuard task = backup::register_backup_task(tasks, call.request.window, task_id);
  const backup::ProgressSink progress = progress_sink_of(std::move(channel));
  shell::App& app = call.app;
  const ExportCapture answer =
      call.blocking([&] { return backup_export_capture_blocking(app, std::move(task), progress, task_id); });
  return shell::OkJson{json::encode_json_text(answer)};
}

shell::Reply backup_export_write(CommandCall& call) {
  const auto args = call.args();
  const auto task_id = args.required<std::string>("taskId");
  backup::Passphrase password(args.required<std::string>("password"));
  const auto destination = args.required<std::string>("destination");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string owner = call.request.window;
  shell::App& app = call.app;
  call.blocking([&] { backup_export_write_blocking(app, tasks, owner, task_id, std::move(password), destination); });
  return shell::ok_null();
}

shell::Reply write_export_file(CommandCall& call) {
  const auto args = call.args();
  const auto path = args.required<std::string>("path");
  const auto content = args.required<std::string>("content");
  const bool base64 = args.optional<bool>("base64").value_or(false);
  std::optional<fs::path> data_dir;
  if (const auto* dir = call.app.try_state<db::DataDir>()) data_dir = dir->path();
  call.blocking([&] { write_export_file_blocking(path, content, base64, data_dir); });
  return shell::ok_null();
}

ExportCapture backup_export_capture_blocking(shell::App& app, backup::BackupTaskGuard task,
                                             const backup::ProgressSink& progress, const std::string& task_id) {
  const backup::BundledProgramSource programs{shipped_plugins_dir(app), true};
  const backup::BackupStaging& staging = app.body_state<backup::BackupStaging>();
  const fs::path& data_dir = app.body_state<db::DataDir>().path();
  std::unique_ptr<backup::BackupSnapshot> snapshot = app.body_state<db::Db>().with([&](sql::Connection& conn) {
    return backup::capture_backup_snapshot(conn, data_dir, staging, programs, task, progress);
  });
  backup::park_export_snapshot(std::move(task), std::move(snapshot));
  return ExportCapture{task_id, 2};
}

void backup_export_write_blocking(shell::App& app, const backup::BackupTasks& tasks, std::string_view window_label,
                                  std::string_view task_id, backup::Passphrase password,
                                  const fs::path& destination) {
  backup::check_backup_destination(tasks, window_label, task_id, std::move(password), destination,
                                   app.body_state<db::DataDir>().path());
}

void write_export_file_blocking(const std::string& path, const std::string& content, bool base64,
                                const std::optional<fs::path>& data_dir) {
  std::vector<std::uint8_t> decoded;
  std::span<const std::uint8_t> bytes = as_bytes(content);
  if (base64) {
    std::optional<std::vector<std::uint8_t>> payload = base64_decode(content);
    if (!payload) throw shell::TextRejection("invalid base64 export payload: " + describe_base64_fault(content));
    decoded = std::move(*payload);
    bytes = decoded;
  }
  const auto refuse = [&](std::string_view why) {
    return shell::TextRejection(fmt::format("Failed to write exported file {}: {}", path, why));
  };
  const fs::path target = fs::absolute(fs::path(path));
  if (data_dir) {
    std::error_code ec;
    const fs::path folder = fs::canonical(target.parent_path(), ec);
    if (ec) throw refuse(map_io_error(ec).message);
    const fs::path data = fs::weakly_canonical(*data_dir, ec);
    if (!ec && backup::path_is_or_lies_within(folder, data)) {
      throw refuse("the destination lies inside the application data directory");
    }
  }
  try {
    write_file_atomic(target, bytes);
  } catch (const CommandError& e) {
    throw refuse(e.message);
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
