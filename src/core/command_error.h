// CommandError: the one error record of the engine, {code, message}.
//
// Inside the engine a CommandError is thrown; at the command boundary it becomes the {code, message}
// reply. Every lower-level failure (SQLite, file system, JSON, the shell layer, a poisoned lock) is
// turned into one here, by the mapping functions below, and nowhere else. Values are plain data: create
// them on any thread, move them to whoever answers the call.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qm {

// The error kinds of the engine, one row each: the name of its constructor and its code, the system's
// own text. Every code the engine throws comes from this table (`CommandError::settings_unavailable(msg)`,
// and `error_code::settings_unavailable` where a code is compared); a new kind is a new row.
#define QM_COMMAND_ERROR_KINDS(X)                                               \
  X(internal, "internal")                                                 \
  X(db, "db/error")                                                       \
  X(db_locked, "db/locked")                                               \
  X(fs_no_space, "fs/no-space")                                           \
  X(fs_not_found, "fs/not-found")                                         \
  X(fs_permission, "fs/permission")                                       \
  X(annotations_conflict, "annotations/conflict")                         \
  X(annotations_invalid_cursor, "annotations/invalid-cursor")             \
  X(annotations_invalid_input, "annotations/invalid-input")               \
  X(annotations_not_found, "annotations/not-found")                       \
  X(annotations_read_budget_exceeded, "annotations/read-budget-exceeded") \
  X(backup_busy, "backup/busy")                                           \
  X(backup_cancelled, "backup/cancelled")                                 \
  X(backup_changed, "backup/changed")                                     \
  X(backup_incomplete, "backup/incomplete")                               \
  X(backup_invalid_archive, "backup/invalid-archive")                     \
  X(backup_password_policy, "backup/password-policy")                     \
  X(backup_recovery_required, "backup/recovery-required")                 \
  X(backup_unlock_failed, "backup/unlock-failed")                         \
  X(changes_cursor_expired, "changes/cursor-expired")                     \
  X(changes_cursor_scope_changed, "changes/cursor-scope-changed")         \
  X(changes_invalid_query, "changes/invalid-query")                       \
  X(data_wipe_incomplete, "data/wipe-incomplete")                         \
  X(jobs_conflict, "jobs/conflict")                                       \
  X(jobs_invalid_plan, "jobs/invalid-plan")                               \
  X(jobs_not_found, "jobs/not-found")                                     \
  X(jobs_quota_exceeded, "jobs/quota-exceeded")                           \
  X(library_book_not_found, "library/book-not-found")                     \
  X(library_book_reappeared, "library/book-reappeared")                   \
  X(library_cleanup_stale, "library/cleanup-stale")                       \
  X(library_content_unavailable, "library/content-unavailable")           \
  X(library_invalid_cleanup_query, "library/invalid-cleanup-query")       \
  X(library_invalid_query, "library/invalid-query")                       \
  X(local_api_bind, "local-api/bind")                                     \
  X(local_api_busy, "local-api/busy")                                     \
  X(local_api_forbidden, "local-api/forbidden")                           \
  X(local_api_invalid_input, "local-api/invalid-input")                   \
  X(local_api_read_only, "local-api/read-only")                           \
  X(local_api_timeout, "local-api/timeout")                               \
  X(local_api_too_large, "local-api/too-large")                           \
  X(local_api_unauthorized, "local-api/unauthorized")                     \
  X(local_api_unavailable, "local-api/unavailable")                       \
  X(memory_conflict, "memory/conflict")                                   \
  X(memory_forgotten_suppressed, "memory/forgotten-suppressed")           \
  X(memory_input_budget_exceeded, "memory/input-budget-exceeded")         \
  X(memory_invalid_input, "memory/invalid-input")                         \
  X(memory_invalid_query, "memory/invalid-query")                         \
  X(memory_not_found, "memory/not-found")                                 \
  X(plugin_asset_conflict, "plugin/asset-conflict")                       \
  X(plugin_data_busy, "plugin/data-busy")                                 \
  X(plugin_invalid_argument, "plugin/invalid-argument")                   \
  X(plugin_quota_exceeded, "plugin/quota-exceeded")                       \
  X(plugin_recovery_required, "plugin/recovery-required")                 \
  X(reader_book_not_found, "reader/book-not-found")                       \
  X(reader_stale_location, "reader/stale-location")                       \
  X(reading_invalid_time_query, "reading/invalid-time-query")             \
  X(reading_stats_invalid, "reading/stats-invalid")                       \
  X(reading_stats_stale, "reading/stats-stale")                           \
  X(reading_stats_unavailable, "reading/stats-unavailable")               \
  X(search_invalid_input, "search/invalid-input")                         \
  X(search_too_large, "search/too-large")                                 \
  X(secrets_unavailable, "secrets/unavailable")                           \
  X(settings_unavailable, "settings/unavailable")                         \
  X(sync_checkpoint_mismatch, "sync/checkpoint-mismatch")                 \
  X(sync_checkpoint_precondition, "sync/checkpoint-precondition")         \
  X(sync_log_incomplete, "sync/log-incomplete")                           \
  X(transaction_conflict, "transaction/conflict")                         \
  X(transaction_invalid_operation, "transaction/invalid-operation")       \
  X(transaction_quota_exceeded, "transaction/quota-exceeded")             \
  X(ui_invalid_target, "ui/invalid-target")                               \
  X(ui_superseded, "ui/superseded")                                       \
  X(ui_unavailable, "ui/unavailable")

// The codes of the table, for comparisons.
namespace error_code {
#define QM_ERROR_CODE_CONSTANT(name, code) inline constexpr std::string_view name = code;
QM_COMMAND_ERROR_KINDS(QM_ERROR_CODE_CONSTANT)
#undef QM_ERROR_CODE_CONSTANT
}  // namespace error_code

class CommandError : public std::exception {
 public:
  CommandError(std::string code, std::string message);

  // One named constructor per kind of the table above: CommandError::db("…") is {"db/error", "…"}.
#define QM_ERROR_CONSTRUCTOR(name, code) \
  static CommandError name(std::string message) { return CommandError(std::string(code), std::move(message)); }
  QM_COMMAND_ERROR_KINDS(QM_ERROR_CONSTRUCTOR)
#undef QM_ERROR_CONSTRUCTOR

  std::string code;     // "internal" or "<area>/<kind>", e.g. "db/locked"
  std::string message;  // human-readable; converted errors keep the underlying text

  // "[code] message": the form written into log lines and into other errors' messages.
  std::string display() const;
  // CommandError { code: "…", message: "…" } with both values quoted and escaped; diagnostics only.
  std::string debug() const;
  // The display form.
  const char* what() const noexcept override;

  friend bool operator==(const CommandError& a, const CommandError& b) {
    return a.code == b.code && a.message == b.message;
  }

 private:
  mutable std::string what_;
};

// Appends `s` in double quotes with backslash escapes for the quote, the backslash and control
// characters (\n, \r, \t, \0, \u{hex}); everything else as it stands. The quoting of diagnostic texts.
void append_debug_quoted(std::string& out, std::string_view s);

// ---- constructors -----------------------------------------------------------------------------------
// An error of a code given as data (a code that travels, as a rewrap keeps its inner code). Codes the
// engine spells itself use the named constructors of the table.
CommandError new_app_error(std::string_view code, std::string_view message);
CommandError new_app_error_owned(std::string_view code, std::string message);
CommandError internal_error(std::string message);
// New code; message "context: old message"; the old code is dropped.
CommandError rewrap_app_error(std::string_view code, std::string_view context, CommandError err);

// ---- the item a refusal concerns --------------------------------------------------------------------
// The longest text an item takes in a message or a log line, in bytes.
inline constexpr std::size_t kMaxItemTextBytes = 256;
// An item (a key, an id, a path, a slot) as a message or a log line shows it, whoever named it (a peer,
// an older build, a damaged row): each ill-formed UTF-8 sequence replaced by U+FFFD, the backslash, the
// double quote and every control character (U+0000 to U+001F, U+007F to U+009F) written as JSON writes
// them ("\n", "\u0000"), and a text longer than kMaxItemTextBytes cut on a character boundary, "…"
// ending it. An ordinary key or id stands as it is.
std::string item_text(std::string_view item);
// The refusal of one item: `error` with ": " and item_text(item) appended to its message.
CommandError naming_item(CommandError error, std::string_view item);

// ---- conversions from lower-level failures ----------------------------------------------------------

// A database failure as the SQLite layer reports it. `result_code` is the engine's result code (primary
// or extended) when the engine itself failed; failures made by the wrapper (no row, wrong column type,
// bad parameter count, text that is not UTF-8 …) carry none.
struct DbFailure {
  std::optional<int> result_code;
  std::string text;
};
// SQLITE_BUSY/SQLITE_LOCKED -> "db/locked", SQLITE_FULL -> "fs/no-space", anything else "db/error".
// Only the primary code (low byte) is consulted.
CommandError map_db_error(const DbFailure& failure);

// A file-system or OS input/output error. ENOSPC -> "fs/no-space", not found -> "fs/not-found",
// permission denied -> "fs/permission", anything else "internal". `text` replaces the OS text when the
// program made the error itself.
CommandError map_io_error(const std::error_code& ec, std::optional<std::string> text = std::nullopt);
// The text the engine writes for an OS error: "No such file or directory (os error 2)", in the C locale's
// words whatever the process's locale (core/system_error_text.h).
std::string io_error_text(const std::error_code& ec);
// The code for an errno value (errno itself, for the current thread, when called with no argument).
CommandError map_errno(int err, std::optional<std::string> text = std::nullopt);

// Every JSON encoding or decoding error is "internal" with the error's own text.
CommandError map_json_error(std::string_view text);
// Every failure of the shell layer (paths, windows, events, managed state) is "internal".
CommandError map_framework_error(std::string_view text);

// "context: converted message", keeping the converted code.
CommandError io_error_with_context(std::string_view context, const std::error_code& ec);
CommandError path_error_with_context(std::string_view context, std::string_view framework_text);

// The description a poisoned lock gives of itself.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
// "db/error", "storage lock poisoned: poisoned lock: another task failed inside". Serves every poisoned
// lock of managed state, not only the database's.
CommandError db_error_poisoned();

}  // namespace qm
