/*
 * Answers the page's questions about files opened from outside, start at login and updates. The
 * queue and update handlers use state that may not be managed, and reject with a text naming the
 * command when it is absent. Only the start-at-login query goes through with_db; the others call
 * the desktop code directly on the handler's thread.
 */
#include "commands/desktop_commands.h"

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "desktop/desktop_shell.h"
#include "desktop/desktop_startup.h"
#include "desktop/desktop_update.h"
#include "desktop/external_open_queue.h"
#include "db/db.h"
#include "shell/ok_encoded.h"

namespace qm::commands {
namespace {

// Null when the queue is not managed, so both callers test it before dereferencing.
desktop::ExternalOpenQueue* queue_of(commands::CommandCall& call) {
  return call.app.try_state<desktop::ExternalOpenQueue>();
}

}  // namespace

shell::Reply external_open_take(commands::CommandCall& call) {
  auto* queue = queue_of(call);
  if (!queue) return shell::RejectText{shell::state_not_managed_text("state", call.row.name)};
  return shell::OkJson{desktop::encode_external_open_take(desktop::take_external_open_files(*queue))};
}

shell::Reply external_open_is_current(commands::CommandCall& call) {
  // Decoded before the queue is looked up, so a call without an epoch is rejected for its
  // arguments even when no queue exists.
  const auto epoch = call.args().required<std::string>("epoch");
  auto* queue = queue_of(call);
  if (!queue) return shell::RejectText{shell::state_not_managed_text("state", call.row.name)};
  return shell::ok_encoded(desktop::is_current_external_open(*queue, epoch));
}

shell::Reply desktop_startup_enabled(commands::CommandCall& call) {
  shell::App& app = call.app;
  // `Db` is held so that no settings write can be putting the registration back while we read it.
  const bool enabled = with_db(call, [&](sql::Connection&) {
    // The connection goes unused, since only the lock matters. The manager is looked up inside the
    // body, after `Db` has been taken.
    return desktop::desktop_startup_enabled(*app.body_state<desktop::StartAtLogin>().manager);
  });
  return shell::ok_encoded(enabled);
}

shell::Reply desktop_update_check(commands::CommandCall& call) {
  // An absent endpoint reaches the check as an empty optional, next to the embedded settings.
  const auto endpoint = call.args().optional<std::string>("endpoint");
  auto* state = call.app.try_state<desktop::DesktopUpdateState>();
  if (!state) return shell::RejectText{shell::state_not_managed_text("state", call.row.name)};
  const desktop::UpdaterSettings& settings = desktop::embedded_updater_settings();
  auto result = desktop::desktop_update_check(*state, settings.config, settings.options, endpoint);
  // The failure arrives as a value holding a text. Throwing it as TextRejection gives the page
  // that plain text instead of a code and message.
  if (!result) throw shell::TextRejection(std::move(result.error()));
  return shell::OkJson{desktop::encode_desktop_update_info(*result)};
}

shell::Reply desktop_update_install(commands::CommandCall& call) {
  auto* state = call.app.try_state<desktop::DesktopUpdateState>();
  if (!state) return shell::RejectText{shell::state_not_managed_text("state", call.row.name)};
  shell::App& app = call.app;
  // Progress goes out as events while the installation runs, and the reply follows only when it
  // has returned. The callback captures the application rather than the call, because emitting
  // needs nothing else.
  auto result = desktop::desktop_update_install(*state, [&app](const desktop::DesktopUpdateProgress& p) {
    app.emit(desktop::kDesktopUpdateProgressEvent, shell::OkJson{desktop::encode_desktop_update_progress(p)});
  });
  if (!result) throw shell::TextRejection(std::move(result.error()));
  return shell::ok_null();
}

}  // namespace qm::commands
