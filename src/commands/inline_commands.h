// The inline shell commands: the handlers the dispatch table runs at once on the thread that delivered the
// call (the main thread) — the desktop no-ops of the cross-platform interface (status bar, volume keys,
// traffic lights, book picking, storefront, safe area, task to back), the newest schema version, the
// system font families, the log diagnostics, the raw read of a book file's head, the main window's input
// revision and the confirmation of a coordinated exit.
//
// None of them takes managed state or uses the blocking pool; each answers before it returns. The pieces
// with logic of their own live with what they read: shell/log_excerpts.h, shell/system_fonts.h and
// library/book_head.h.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

// ---- handlers (rows of the dispatch table) --------------------------------------------------------------
shell::Reply set_status_bar_hidden(CommandCall& call);       // {hidden: bool} -> null
shell::Reply set_volume_key_capture(CommandCall& call);      // {captured: bool} -> null
shell::Reply set_traffic_lights_visible(CommandCall& call);  // {visible: bool} -> null
shell::Reply book_pick_start(CommandCall& call);             // {generation: i32} -> null
shell::Reply no_effect(CommandCall& call);                   // move_task_to_back, sync_safe_area -> null
shell::Reply optional_text_absent(CommandCall& call);        // app_store_storefront, book_pick_poll -> null
shell::Reply checkpoint_schema_version(CommandCall& call);   // -> the newest migration's version
shell::Reply list_system_fonts(CommandCall& call);           // -> [family name, ...]
shell::Reply diagnostics_log_dir(CommandCall& call);         // -> the log directory as text
shell::Reply diagnostics_read_logs(CommandCall& call);       // -> [LogFileExcerpt, ...]
shell::Reply read_book_head(CommandCall& call);              // {path: text, length: u64} -> raw bytes
shell::Reply window_input_revision(CommandCall& call);       // calling window "main" -> null
shell::Reply app_exit_confirm(CommandCall& call);            // -> null; confirm_app_exit

}  // namespace qm::commands