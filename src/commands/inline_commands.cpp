/*
 * Answers the commands that need no storage, directly on the calling thread. Several have no
 * effect on this platform and reply null, after decoding their argument where they take one; the
 * others read paths, fonts, logs or a file head, check the calling window, or confirm the exit.
 * Since nothing is handed to the pool, slow work added here would hold up the main thread.
 */
#include "commands/inline_commands.h"

#include <fmt/format.h>

#include "commands/command_call.h"
#include "core/utf8.h"
#include "db/schema.h"
#include "library/book_head.h"
#include "shell/exit_coordination.h"
#include "shell/log_excerpts.h"
#include "shell/ok_encoded.h"
#include "shell/paths.h"
#include "shell/system_fonts.h"

namespace qm::commands {

namespace {
shell::Reply null_reply() { return shell::ok_null(); }
}  // namespace

// ---- handlers -----------------------------------------------------------------------------------------

shell::Reply set_status_bar_hidden(CommandCall& call) {
  (void)call.args().required<bool>("hidden");
  // The flag was decoded and dropped, yet the decoding matters: a missing or ill-typed argument
  // still rejects the call, as in the next three handlers.
  return null_reply();
}

shell::Reply set_volume_key_capture(CommandCall& call) {
  (void)call.args().required<bool>("captured");
  return null_reply();
}

shell::Reply set_traffic_lights_visible(CommandCall& call) {
  (void)call.args().required<bool>("visible");
  return null_reply();
}

shell::Reply book_pick_start(CommandCall& call) {
  (void)call.args().required<std::int32_t>("generation");
  return null_reply();
}

shell::Reply no_effect(CommandCall&) { return null_reply(); }

shell::Reply optional_text_absent(CommandCall&) { return null_reply(); }

shell::Reply checkpoint_schema_version(CommandCall&) { return shell::ok_encoded(db::kLatestSchemaVersion); }

shell::Reply list_system_fonts(CommandCall&) { return shell::ok_encoded(shell::system_font_families()); }

namespace {
// Shared by both log commands, so an unavailable directory gives the same plain-text rejection in
// each.
std::filesystem::path log_dir_or_reject(CommandCall& call) {
  try {
    return call.app.paths().app_log_dir();
  } catch (const shell::PathError& err) {
    throw shell::TextRejection(fmt::format("log directory unavailable: {}", err.what()));
  }
}
}  // namespace

shell::Reply diagnostics_log_dir(CommandCall& call) {
  // A native path need not be valid UTF-8, hence the lossy conversion before it is encoded as
  // text.
  return shell::ok_encoded(utf8_lossy(log_dir_or_reject(call).native()));
}

shell::Reply diagnostics_read_logs(CommandCall& call) {
  // The excerpts are already JSON text, so they are wrapped as they are; ok_encoded would encode
  // them a second time.
  return shell::OkJson{shell::log_excerpts_json(shell::read_log_excerpts(log_dir_or_reject(call)))};
}

shell::Reply read_book_head(CommandCall& call) {
  const auto args = call.args();
  const auto path = args.required<std::string>("path");
  const auto length = args.required<std::uint64_t>("length");
  auto head = library::read_book_head_bytes(path, length);
  if (!head) throw shell::TextRejection(std::move(head.error()));
  // The bytes are moved into a raw reply and do not pass through JSON.
  return shell::OkBytes{std::move(*head)};
}

shell::Reply window_input_revision(CommandCall& call) {
  // The kind of webview is tested before its label: a caller that is no webview window gets the
  // text rejection even if its window is "main", and a webview window with another label gets the
  // UI-unavailable error.
  if (!call.request.webview_window) throw shell::TextRejection("current webview is not a WebviewWindow");
  if (call.request.window != "main") throw CommandError::ui_unavailable("Main window only");
  return null_reply();
}

shell::Reply app_exit_confirm(CommandCall& call) {
  shell::confirm_app_exit(call.app);
  return null_reply();
}

}  // namespace qm::commands
