/*
 * Turns decoding failures into DecodeError values with fixed wording. The unexpected_ functions
 * describe what was found, and the error builders join that to what was expected, giving a message
 * without position. A position is added afterwards, by whoever knows it, through attach_position.
 * Names and strings taken from the input pass through quotable first, which bounds how much of
 * them a message repeats.
 */
#include "json/decode_error.h"

#include "core/command_error.h"

#include <fmt/format.h>

#include <utility>

#include "json/number_format.h"

namespace qm::json {

DecodeError DecodeError::at(std::string message, Position pos) {
  DecodeError e(std::move(message));
  e.attach_position(pos);
  return e;
}

void DecodeError::attach_position(Position pos) {
  // The first position wins, so a later call changes nothing, and a sealed error keeps its bare
  // message.
  if (positioned_ || sealed_) return;
  positioned_ = true;
  text_ = fmt::format("{} at line {} column {}", message_, pos.line, pos.column);
}

std::string unexpected_null() { return "null"; }
std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_float(double v) {
  return fmt::format("floating point `{}`", format_double_for_message(v));
}

namespace {
// The first kQuotedStringLimit characters of `s` (all of it when shorter), and whether that is all of it.
// A value a person would write is quoted whole; a huge one (a stray body, a pasted file) only by its
// beginning, so that a failure never costs as much memory again as the value did.
std::pair<std::string_view, bool> quotable(std::string_view s) {
  // Counts UTF-8 characters, not bytes. The returned view borrows from `s`, so it must not outlive
  // it.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx. Skipping them means a cut can only fall where a
    // character starts, so valid UTF-8 is never split.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Compares before counting: 1024 characters come back whole, while the start of a 1025th ends
    // the view just before it.
    if (characters++ == kQuotedStringLimit) return {s.substr(0, i), false};
  }
  return {s, true};
}

constexpr std::string_view kCut = "\u2026";

// "`name`", or "`<first characters>`…" for a huge name.
std::string quoted_name(std::string_view name) {
  const auto [shown, whole] = quotable(name);
  return fmt::format("`{}`{}", shown, whole ? "" : kCut);
}
}  // namespace

std::string unexpected_string(std::string_view s) {
  const auto [shown, whole] = quotable(s);
  std::string out = "string ";
  append_debug_quoted(out, shown);
  if (!whole) out += kCut;
  return out;
}

std::string name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

DecodeError invalid_type(std::string_view found, std::string_view expected) {
  return DecodeError(fmt::format("invalid type: {}, expected {}", found, expected));
}
DecodeError invalid_value(std::string_view found, std::string_view expected) {
  return DecodeError(fmt::format("invalid value: {}, expected {}", found, expected));
}
// For a record read from an array, `count` is the index of the missing member, which equals the
// elements found: an array ending after two gives "invalid length 2".
DecodeError invalid_length(std::uint64_t count, std::string_view expected) {
  return DecodeError(fmt::format("invalid length {}, expected {}", count, expected));
}
DecodeError missing_field(std::string_view name) { return DecodeError(fmt::format("missing field `{}`", name)); }
DecodeError duplicate_field(std::string_view name) {
  return DecodeError(fmt::format("duplicate field `{}`", name));
}
DecodeError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // Handled apart because name_list returns nothing for an empty list, which would leave the text
  // ending in "expected ".
  if (expected.empty()) return DecodeError(fmt::format("unknown field {}, there are no fields", quoted_name(name)));
  return DecodeError(fmt::format("unknown field {}, expected {}", quoted_name(name), name_list(expected)));
}
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return DecodeError(fmt::format("unknown variant {}, there are no variants", quoted_name(name)));
  return DecodeError(fmt::format("unknown variant {}, expected {}", quoted_name(name), name_list(expected)));
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", expecting) : fmt::format("{} with {} elements", expecting, n);
}
std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

}  // namespace qm::json
