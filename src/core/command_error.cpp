/*
 * Builds the {code, message} errors the engine throws, renders them as text and turns lower-level
 * failures into them. The database and I/O mappers pick a code from the failure's numeric value
 * and carry its text along, while the JSON and framework mappers use one fixed code. The context
 * helpers map first and then go through rewrap_app_error, which prefixes the message. Item names
 * pass through item_text, which bounds and escapes them before they join a message.
 */
#include "core/command_error.h"

#include <sqlite3.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/system_error_text.h"
#include "core/utf8.h"

namespace qm {

CommandError::CommandError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

std::string CommandError::display() const {
  std::string out;
  out.reserve(code.size() + message.size() + 3);
  out += '[';
  out += code;
  out += "] ";
  out += message;
  return out;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string CommandError::debug() const {
  std::string out = "CommandError { code: ";
  append_debug_quoted(out, code);
  out += ", message: ";
  append_debug_quoted(out, message);
  out += " }";
  return out;
}

// The returned pointer refers to what_, which each call rebuilds, so it is good only until the
// next call or the end of this error. Building the text can run out of memory, and an exception
// leaving a noexcept function would end the process, hence the literal as fallback.
const char* CommandError::what() const noexcept {
  try {
    what_ = display();
    return what_.c_str();
  } catch (...) {
    return "CommandError";
  }
}

CommandError new_app_error(std::string_view code, std::string_view message) {
  return CommandError(std::string(code), std::string(message));
}

CommandError new_app_error_owned(std::string_view code, std::string message) {
  return CommandError(std::string(code), std::move(message));
}

CommandError internal_error(std::string message) { return CommandError::internal(std::move(message)); }

std::string item_text(std::string_view item) {
  static constexpr std::string_view kCut = "\u2026";
  const std::string text = utf8_lossy(item);
  std::string out;
  // Where the last piece that still leaves room for the cut's mark ends.
  std::size_t cut_at = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8_at(text, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          append_utf8(out, c);
        }
    }
    // The limit counts escaped output bytes, and the mark takes 3 of the 256. For 300 plain
    // letters cut_at stops at 253, the 257th letter triggers the cut, and 253 + 3 gives exactly
    // 256. An output of 254 to 256 bytes that ends there is returned uncut. Since cut_at moves
    // only after a whole piece, neither an escape nor a character is split.
    if (out.size() <= kMaxItemTextBytes - kCut.size()) cut_at = out.size();
    if (out.size() > kMaxItemTextBytes) {
      out.resize(cut_at);
      return out.append(kCut);
    }
  }
  return out;
}

CommandError naming_item(CommandError error, std::string_view item) {
  error.message.append(": ").append(item_text(item));
  return error;
}

CommandError rewrap_app_error(std::string_view code, std::string_view context, CommandError err) {
  std::string msg;
  msg.reserve(context.size() + 2 + err.message.size());
  msg += context;
  msg += ": ";
  msg += err.message;
  return CommandError(std::string(code), std::move(msg));
}

CommandError map_db_error(const DbFailure& failure) {
  if (failure.result_code) {
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    switch (*failure.result_code & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED: return CommandError::db_locked(failure.text);
      case SQLITE_FULL: return CommandError::fs_no_space(failure.text);
      default: break;
    }
  }
  return CommandError::db(failure.text);
}

std::string io_error_text(const std::error_code& ec) {
  std::string s = system_error_message(ec);
  // The number is added only for errno codes; a value from another category would be misread as
  // one.
  if (is_errno_code(ec)) {
    s += " (os error ";
    s += std::to_string(ec.value());
    s += ')';
  }
  return s;
}

CommandError map_io_error(const std::error_code& ec, std::optional<std::string> text) {
  std::string msg = text ? std::move(*text) : io_error_text(ec);
  // The portable condition lets the comparisons below work whichever category the code came from.
  const std::error_condition cond = ec.default_error_condition();
  if (cond == std::errc::no_space_on_device) return CommandError::fs_no_space(std::move(msg));
  if (cond == std::errc::no_such_file_or_directory) return CommandError::fs_not_found(std::move(msg));
  if (cond == std::errc::permission_denied || cond == std::errc::operation_not_permitted)
    return CommandError::fs_permission(std::move(msg));
  return CommandError::internal(std::move(msg));
}

CommandError map_errno(int err, std::optional<std::string> text) {
  return map_io_error(std::error_code(err, std::system_category()), std::move(text));
}

CommandError map_json_error(std::string_view text) { return CommandError::internal(std::string(text)); }

CommandError map_framework_error(std::string_view text) {
  return CommandError::internal(std::string(text));
}

CommandError io_error_with_context(std::string_view context, const std::error_code& ec) {
  CommandError e = map_io_error(ec);
  // The code is copied first because rewrap_app_error takes it as a view, and a view into e.code
  // would not survive the move of e in the same call.
  std::string code = e.code;
  return rewrap_app_error(code, context, std::move(e));
}

CommandError path_error_with_context(std::string_view context, std::string_view framework_text) {
  return rewrap_app_error(error_code::internal, context, map_framework_error(framework_text));
}

CommandError db_error_poisoned() {
  return CommandError::db(std::string("storage lock poisoned: ").append(kPoisonedLockText));
}

}  // namespace qm
