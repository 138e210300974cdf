/*
 * Takes the backup export and import commands from their arguments to the backup and restore code.
 * A wrapper decodes on the calling side, then runs its body through call.blocking, or through
 * with_db when the body works on the live connection. The steps of one export or import are tied
 * together by the window label and task id: export capture and import open register a task and
 * hold its guard, while the other steps refer to the task through a BackupTaskRef. Progress goes
 * back to the page through a sink wrapped around the call's channel.
 */
#include "commands/backup_commands.h"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/backup_export.h"
#include "backup/backup_snapshot.h"
#include "backup/backup_staging.h"
#include "commands/command_call.h"
#include "commands/db_task.h"
#include "commands/main_window.h"
#include "commands/plugin_protocol.h"
#include "core/base64.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/transaction.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "json/encode.h"
#include "plugin_data/program_stage_query.h"
#include "restore/1_plan/import_plan.h"
#include "restore/2_review/review_pages.h"
#include "restore/2_review/row_choices.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

namespace {

namespace fs = std::filesystem;

// Serves both the export and the import cancel command, as a task is named by window and id
// whatever its kind. The window label comes from the request and not from the arguments, so a page
// can only name tasks under its own label.
shell::Reply run_backup_cancel(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string window_label = call.request.window;
  const backup::BackupTaskRef task{tasks, window_label, task_id};
  call.blocking([&] { backup_task_cancel_blocking(task); });
  return shell::ok_null();
}

// The passphrase argument as the secret buffer, its text in the call's own arguments overwritten, so the
// one copy left is the one wiped when the open ends.
backup::Passphrase take_password_argument(CommandCall& call) {
  // The secret has to be copied out before the argument text is overwritten below.
  backup::Passphrase password(call.args().required<std::string>("password"));
  // The body is a variant; when it holds something other than a JSON object there is no text here
  // to overwrite.
  if (auto* body = std::get_if<nlohmann::json>(&call.request.body); body != nullptr && body->is_object()) {
    if (const auto it = body->find("password"); it != body->end() && it->is_string()) {
      std::string& text = it->get_ref<std::string&>();
      // OPENSSL_cleanse rather than memset, since a compiler may drop a plain overwrite of memory
      // that is not read again.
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
  // Registered after the last argument has been decoded, so a rejected call leaves no task behind,
  // and before the blocking body is queued, so the task is already known if a cancel arrives while
  // the body waits for a thread.
  backup::BackupTaskGuard guard = backup::register_backup_task({tasks, call.request.window, task_id});
  shell::App& app = call.app;
  const backup::ImportOpenResult result = call.blocking([&] {
    // The body runs once and gives these values away; the locals of the wrapper are moved-from
    // afterwards and must not be read again.
    return backup_import_open_blocking(app, std::move(task_id), std::move(source), std::move(guard),
                                       std::move(password), std::move(progress));
  });
  return shell::OkJson{backup::encode_import_open_json(result)};
}

// The guard, the passphrase and the channel come by value because this call uses them up:
// ownership passes on to check_backup_source, and if something throws earlier they are destroyed
// with this frame.
backup::ImportOpenResult backup_import_open_blocking(shell::App& app, std::string task_id, std::string source,
                                                     backup::BackupTaskGuard guard, backup::Passphrase password,
                                                     shell::Channel progress) {
  const backup::BackupTasks& tasks = app.body_state<backup::BackupTasks>();
  const backup::BackupStaging& staging = app.body_state<backup::BackupStaging>();
  return backup::check_backup_source(tasks, std::move(guard), task_id, source, std::move(password), staging,
                                     progress_sink_of(std::move(progress)));
}

// Registers no task of its own: it names an existing one by window and id, so it has to come from
// the window that opened the import.
shell::Reply backup_import_plan(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  shell::Channel channel = shell::decode_channel(call.app, call.request, "progress");
  shell::App& app = call.app;
  const std::string window_label = call.request.window;
  std::string summary =
      call.blocking([&] { return backup_import_plan_blocking(app, window_label, task_id, progress_sink_of(channel)); });
  return shell::OkJson{std::move(summary)};
}

std::string backup_import_plan_blocking(shell::App& app, std::string_view window_label, std::string_view task_id,
                                        backup::ProgressSink progress) {
  // Resolved before `Db` is taken, so the lookup does not lengthen the time the lock is held.
  const std::filesystem::path shipped = shipped_plugins_dir(app);
  const backup::BackupTasks& tasks = app.body_state<backup::BackupTasks>();
  const std::filesystem::path& data_dir = app.body_state<db::DataDir>().path();
  const backup::BackupStaging& staging = app.body_state<backup::BackupStaging>();
  const restore::ImportPlanSummary summary = app.body_state<db::Db>().with([&](sql::Connection& conn) {
    return restore::stage_backup_restore({tasks, window_label, task_id}, conn, data_dir, shipped, staging,
                                         std::move(progress));
  });
  // Encoded after with() has returned, so other database work need not wait for the JSON text.
  return json::encode_json_text(summary);
}

shell::Reply backup_export_cancel(CommandCall& call) { return run_backup_cancel(call); }

shell::Reply backup_export_sources(CommandCall& call) {
  shell::App& app = call.app;
  const std::vector<std::string> keys = with_db(call, [&](sql::Connection& conn) {
    return backup::collect_backup_blob_catalog(conn, app.body_state<db::DataDir>().path());
  });
  return shell::ok_encoded(keys);
}

shell::Reply backup_export_capture(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  shell::Channel channel = shell::decode_channel(call.app, call.request, "progress");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  // As in backup_import_open, the channel is decoded first and the task registered before the body
  // is queued.
  backup::BackupTaskGuard task = backup::register_backup_task({tasks, call.request.window, task_id});
  const backup::ProgressSink progress = progress_sink_of(std::move(channel));
  shell::App& app = call.app;
  const ExportCapture answer =
      call.blocking([&] { return backup_export_capture_blocking(app, std::move(task), progress, task_id); });
  return shell::ok_encoded(answer);
}

// Takes neither a guard nor `Db`: the export is named by the task id, which must be the one given
// to the capture from the same window.
shell::Reply backup_export_write(CommandCall& call) {
  const auto args = call.args();
  const auto task_id = args.required<std::string>("taskId");
  backup::Passphrase password(args.required<std::string>("password"));
  const auto destination = args.required<std::string>("destination");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string window_label = call.request.window;
  const backup::BackupTaskRef task{tasks, window_label, task_id};
  shell::App& app = call.app;
  call.blocking([&] { backup_export_write_blocking(app, task, std::move(password), destination); });
  return shell::ok_null();
}

shell::Reply write_export_file(CommandCall& call) {
  const auto args = call.args();
  const auto path = args.required<std::string>("path");
  const auto content = args.required<std::string>("content");
  // Without the flag the content is written as the bytes of its text; with it the content is
  // decoded from base64 first.
  const bool base64 = args.optional<bool>("base64").value_or(false);
  std::optional<fs::path> data_dir;
  // Copied into an optional because the state may be absent; the folder comparison in the body is
  // made only when there is a data folder to compare with.
  if (const auto* dir = call.app.try_state<db::DataDir>()) data_dir = dir->path();
  call.blocking([&] { write_export_file_blocking(path, content, base64, data_dir); });
  return shell::ok_null();
}

ExportCapture backup_export_capture_blocking(shell::App& app, backup::BackupTaskGuard task,
                                             const backup::ProgressSink& progress, const std::string& task_id) {
  // Built before with(), so finding the shipped plugins folder does not happen under the lock.
  const backup::BundledProgramSource programs{shipped_plugins_dir(app), true};
  const backup::BackupStaging& staging = app.body_state<backup::BackupStaging>();
  const fs::path& data_dir = app.body_state<db::DataDir>().path();
  std::unique_ptr<backup::BackupSnapshot> snapshot = app.body_state<db::Db>().with([&](sql::Connection& conn) {
    return backup::capture_backup_snapshot(conn, data_dir, staging, programs, task, progress);
  });
  // The guard is handed over only now because the capture still needs it. Parking it together with
  // the snapshot keeps the task past this call; if the capture throws, the guard ends with this
  // frame and nothing is parked.
  backup::park_export_snapshot(std::move(task), std::move(snapshot));
  return ExportCapture{task_id, 2};
}

void backup_export_write_blocking(shell::App& app, backup::BackupTaskRef task, backup::Passphrase password,
                                  const fs::path& destination) {
  backup::check_backup_destination(task, std::move(password), destination, app.body_state<db::DataDir>().path());
}

// Works in a fixed order: decode the payload, check the destination folder, then write. A bad
// payload or a refused folder therefore leaves an existing target file as it was.
void write_export_file_blocking(const std::string& path, const std::string& content, bool base64,
                                const std::optional<fs::path>& data_dir) {
  // Declared outside the branch because `bytes` only views its storage and is still used by the
  // write at the end.
  std::vector<std::uint8_t> decoded;
  std::span<const std::uint8_t> bytes = as_bytes(content);
  if (base64) {
    std::optional<std::vector<std::uint8_t>> payload = base64_decode(content);
    if (!payload) throw shell::TextRejection("invalid base64 export payload: " + describe_base64_fault(content));
    decoded = std::move(*payload);
    // Must follow the move: the span has to point at the buffer `decoded` owns now.
    bytes = decoded;
  }
  // Gives the failures from here on one wording that names the path as the caller sent it, not the
  // absolute form.
  const auto refuse = [&](std::string_view why) {
    return shell::TextRejection(fmt::format("Failed to write exported file {}: {}", path, why));
  };
  // Made absolute so that there is a parent folder to resolve: "out.txt" has an empty parent path,
  // while "/work/out.txt" gives "/work".
  const fs::path target = fs::absolute(fs::path(path));
  if (data_dir) {
    std::error_code ec;
    // The folder is resolved rather than the target, which may not exist yet. canonical follows
    // links, so a link leading into the data folder is compared by where it ends, and it fails for
    // a missing folder, which refuses the export.
    const fs::path folder = fs::canonical(target.parent_path(), ec);
    if (ec) throw refuse(map_io_error(ec).message);
    // The weak form accepts a data folder whose last parts do not exist, where canonical would
    // report an error.
    const fs::path data = fs::weakly_canonical(*data_dir, ec);
    // With data in "/d/app", a target "/d/app/x/out.txt" has the folder "/d/app/x" and is refused;
    // "/d/out.txt" has the folder "/d" and goes on to the write.
    if (!ec && backup::path_is_or_lies_within(folder, data)) {
      throw refuse("the destination lies inside the application data directory");
    }
  }
  try {
    write_file_atomic(target, bytes);
  } catch (const CommandError& e) {
    // Rewrapped so that the page gets a text rejection with the path, as for the refusals above;
    // exceptions of other types pass unchanged.
    throw refuse(e.message);
  }
}

shell::Reply backup_import_review(CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto task_id = args.required<std::string>("taskId");
  const auto query = args.required<restore::ReviewQuery>("query");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string window_label = call.request.window;
  const backup::BackupTaskRef task{tasks, window_label, task_id};
  // The encoding is part of the blocking body, so a large page of rows is turned into text on the
  // pool too.
  return shell::OkJson{call.blocking([&] { return json::encode_json_text(restore::run_backup_review(task, query)); })};
}

shell::Reply backup_import_choose_rows(CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto task_id = args.required<std::string>("taskId");
  const auto request = args.required<restore::RowChoiceRequest>("request");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string window_label = call.request.window;
  const backup::BackupTaskRef task{tasks, window_label, task_id};
  // Goes through the task alone, without the live connection, and like the review encodes its
  // answer inside the blocking body.
  return shell::OkJson{
      call.blocking([&] { return json::encode_json_text(restore::set_backup_row_choices(task, request)); })};
}

shell::Reply backup_import_stage_program(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  auto request = call.args().required<restore::ProgramStageRequest>("request");
  // Must run before the body sees the request; from here on `consented` can be true only for a
  // call from the main window.
  read_consent_from_window(request, call.request.window);
  shell::App& app = call.app;
  const backup::BackupTasks& tasks = app.state<backup::BackupTasks>();
  const std::string window_label = call.request.window;
  const backup::BackupTaskRef task{tasks, window_label, task_id};
  const auto answer = with_db(call, [&](sql::Connection& live) {
    return backup_import_stage_program_blocking(task, live, app.body_state<db::DataDir>().path(), request);
  });
  return shell::ok_encoded(answer);
}

shell::Reply backup_import_stage_storage(CommandCall& call) {
  const auto task_id = call.args().required<std::string>("taskId");
  const auto token = call.args().required<std::string>("token");
  auto query = call.args().required<plugin_data::ProgramStageQuery>("query");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string window_label = call.request.window;
  const backup::BackupTaskRef task{tasks, window_label, task_id};
  // No live connection is passed, so this wrapper does not take `Db`. The query is moved, which is
  // fine as the body runs once.
  std::string answer = call.blocking([&] { return restore::run_program_stage_storage(task, token, std::move(query)); });
  return shell::OkJson{std::move(answer)};
}

// Can only withdraw consent, not grant it: a false from the main window stays false, and a true
// from another window becomes false.
void read_consent_from_window(restore::ProgramStageRequest& request, std::string_view window_label) {
  if (window_label != kMainWindowLabel) request.consented = false;
}

// The same rule for the results sent with an apply. Just the flag of each entry is cleared; the
// entries stay in the map with their other values.
void read_consent_from_window(restore::ProgramResults& results, std::string_view window_label) {
  if (window_label == kMainWindowLabel) return;
  for (auto& [id, result] : results) result.consented = false;
}

// The rollback concerns `live` only. The answer is returned by value, so it outlives the
// transaction it was computed in.
restore::ProgramStorage backup_import_stage_program_blocking(backup::BackupTaskRef task, sql::Connection& live,
                                                             const std::filesystem::path& data_dir,
                                                             const restore::ProgramStageRequest& request) {
  // One state of the live database for the whole staging, ended without a commit.
  return sql::in_rolled_back_transaction(live,
                                         [&] { return restore::stage_backup_programs(task, data_dir, live, request); });
}
shell::Reply backup_import_cancel(CommandCall& call) { return run_backup_cancel(call); }

ImportApplyResult import_apply_result(std::string task_id, const restore::RestoreSummary& summary) {
  // The values are matched to the fields by position, so this list must keep the declaration order
  // of ImportApplyResult; swapping two fields of the same type there would still compile and mix
  // up the numbers.
  return ImportApplyResult{std::move(task_id), 2,
                           summary.restore_id, summary.domain_rows,
                           summary.files,      summary.plugins,
                           summary.credentials, summary.cleanup_pending};
}

shell::Reply backup_import_apply(CommandCall& call) {
  json::CommandArgs args = call.args();
  std::string task_id = args.required<std::string>("taskId");
  auto request = args.required<restore::RestoreRequest>("request");
  // Done before `request` is captured by the body, so the apply works with the consent that is
  // left after the window check.
  read_consent_from_window(request.program_results, call.request.window);
  shell::Channel channel = shell::decode_channel(call.app, call.request, "progress");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string window_label = call.request.window;
  const backup::BackupTaskRef task{tasks, window_label, task_id};
  shell::App& app = call.app;
  // One with_db call spans the whole apply, so other users of `Db` wait until it has finished or
  // thrown.
  const restore::RestoreSummary summary = with_db(call, [&](sql::Connection& live) {
    return backup_import_apply_blocking(task, live, app.body_state<db::DataDir>().path(), request,
                                        progress_sink_of(channel));
  });
  // task_id is moved only here, after the body has ended, because `task` was built from it and is
  // used until then.
  return shell::ok_encoded(import_apply_result(std::move(task_id), summary));
}

restore::RestoreSummary backup_import_apply_blocking(backup::BackupTaskRef task, sql::Connection& live,
                                                     const std::filesystem::path& data_dir,
                                                     const restore::RestoreRequest& request,
                                                     const backup::ProgressSink& progress) {
  return restore::apply_backup_restore(task, live, data_dir, request, progress);
}

// Like the review it needs just the task, so the check runs without holding `Db`. The revision is
// passed on as the text the page sent; nothing is compared here.
shell::Reply backup_import_check_rows(CommandCall& call) {
  json::CommandArgs args = call.args();
  const auto task_id = args.required<std::string>("taskId");
  const auto expected_revision = args.required<std::string>("expectedRevision");
  const backup::BackupTasks& tasks = call.app.state<backup::BackupTasks>();
  const std::string window_label = call.request.window;
  const backup::BackupTaskRef task{tasks, window_label, task_id};
  const restore::RowCheckResult result =
      call.blocking([&] { return backup_import_check_rows_blocking(task, expected_revision); });
  return shell::ok_encoded(result);
}

restore::RowCheckResult backup_import_check_rows_blocking(backup::BackupTaskRef task,
                                                          std::string_view expected_revision) {
  return restore::check_row_structure(task, expected_revision);
}

void backup_task_cancel_blocking(backup::BackupTaskRef task) {
  backup::cancel_backup_task(task.tasks, task.window_label, task.task_id);
}

// Passes a window label and no task id, so it is not tied to a single task. An app without the
// BackupTasks state is accepted and nothing happens.
void cancel_backup_task_blocking(shell::App& app, std::string window_label) {
  if (const auto* tasks = app.try_state<backup::BackupTasks>()) backup::cancel_backup_task_logged(*tasks, window_label);
}

// Builds its own BackupStaging from the root path, so it can run without an App or its shared
// state.
void startup_backup_staging_cleanup_blocking(const std::filesystem::path& staging_root) {
  backup::run_backup_staging_cleanup(backup::BackupStaging(staging_root));
}

// Owns the channel for as long as the sink lives; the lambda is mutable because sending may change
// the captured channel. The text must already be JSON, as it is sent on unencoded.
backup::ProgressSink progress_sink_of(shell::Channel channel) {
  return [channel = std::move(channel)](const std::string& json_text) mutable {
    try {
      return channel.send(shell::OkJson{json_text});
    } catch (...) {
      // A failed send turns into false, the same type of answer as send's own result, so trouble
      // with the channel does not unwind the backup work that reports progress.
      return false;
    }
  };
}

}  // namespace qm::commands
