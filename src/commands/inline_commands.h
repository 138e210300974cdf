// The inline shell commands: the handlers the dispatch table runs at once on the thread that delivered the
// call (the main thread) — the desktop no-ops of the cross-platform interface (status bar, volume keys,
// traffic lights, book picking, storefront, safe area, task to back), the newest schema version, the
// system font families, the log diagnostics, the raw read of a book file's head, the main window's input
// revision and the confirmation of a coordinated exit.
//
// None of them takes managed state or uses the blocking pool; each answers before it returns. The pieces
// with logic of their own (log excerpts, the book head read, the choice of a font family's name) are
// plain functions below, callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_call.h"

namespace qm::shell {

// ---- handlers (rows of the dispatch table) --------------------------------------------------------------
Reply set_status_bar_hidden(CommandCall& call);       // {hidden: bool} -> null
Reply set_volume_key_capture(CommandCall& call);      // {captured: bool} -> null
Reply set_traffic_lights_visible(CommandCall& call);  // {visible: bool} -> null
Reply book_pick_start(CommandCall& call);             // {generation: i32} -> null
Reply no_effect(CommandCall& call);                   // move_task_to_back, sync_safe_area -> null
Reply optional_text_absent(CommandCall& call);        // app_store_storefront, book_pick_poll -> null
Reply checkpoint_schema_version(CommandCall& call);   // -> the newest migration's version (53)
Reply list_system_fonts(CommandCall& call);           // -> [family name, ...]
Reply diagnostics_log_dir(CommandCall& call);         // -> the log directory as text
Reply diagnostics_read_logs(CommandCall& call);       // -> [LogFileExcerpt, ...]
Reply read_book_head(CommandCall& call);              // {path: text, length: u64} -> raw bytes
Reply window_input_revision(CommandCall& call);       // calling window "main" -> null
Reply app_exit_confirm(CommandCall& call);            // -> null; confirm_app_exit

// ---- log diagnostics ------------------------------------------------------------------------------------

// The bytes of log text handed out by one diagnostics_read_logs call, over all files.
inline constexpr std::uint64_t kLogExcerptBudget = 262144;

struct LogFileExcerpt {
  std::string name;          // file name, invalid UTF-8 replaced by U+FFFD
  std::uint64_t modified_ms;  // milliseconds since 1970-01-01T00:00:00Z
  std::string text;          // the kept tail of the file, invalid UTF-8 replaced by U+FFFD
  bool truncated;            // the file was longer than the budget left for it
};

// The log files of `dir` (names beginning "quiremark" and ending ".log"), newest first, cut to the
// shared budget. A directory that cannot be listed gives an empty list; unreadable files are skipped.
std::vector<LogFileExcerpt> read_log_excerpts(const std::filesystem::path& dir);
// JSON array of {name, modifiedMs, text, truncated}.
std::string log_excerpts_json(const std::vector<LogFileExcerpt>& excerpts);

// ---- book head ------------------------------------------------------------------------------------------

// The most bytes read_book_head hands out.
inline constexpr std::uint64_t kBookHeadLimit = 1048576;

// Reads at most min(length, kBookHeadLimit) bytes from the start of the file that `path` names (a file
// path, or a file: URL). Throws TextRejection "Failed to open {}: {}" / "Failed to read {}: {}".
Bytes read_book_head_bytes(std::string_view path, std::uint64_t length);

// ---- fonts ----------------------------------------------------------------------------------------------

// One family name in every language the font gives it, with its language tag ("en", "zh-tw", or empty).
struct LocalizedName {
  std::string lang;
  std::string name;
};
// The name to show: the user's locale, then its language alone, then English ("en-us", "en"), else the
// first name. `user_locale` is a tag like "de-DE"; empty when the locale is not available.
std::string choose_family_name(const std::vector<LocalizedName>& names, std::string_view user_locale);
// The user's locale tag from the process environment (LC_ALL, LC_MESSAGES, LANG), "" when unset or C/POSIX.
std::string user_locale_tag();
// The installed font families in the font configuration's order; empty when fontconfig is unavailable.
std::vector<std::string> system_font_families();

}  // namespace qm::shell
