// DecodeError: the one failure of every JSON reader and record decoder, carrying the system's own texts
// ("invalid type: null, expected a string", "trailing characters at line 1 column 3", …), plus the
// builders of those texts. Errors raised while JSON text is read get " at line L column C"; errors of the
// parsed-value and buffered-content paths carry none. Callers turn it into what their contract says
// (a CommandError through map_json_error, an "invalid args" rejection, a fixed message).
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qm::json {

// A reader position: lines count from 1; the column counts the bytes of the line consumed so far, so the
// first byte of a line is column 1 and the position before anything is read is column 0.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)), text_(message_) {}
  static DecodeError at(std::string message, Position pos);

  // The error without position, e.g. "missing field `id`".
  const std::string& message() const { return message_; }
  // The full text: the message plus " at line L column C" once a position was attached.
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  bool has_position() const { return positioned_; }
  // Attaches a position unless one is attached already or the error was sealed.
  void attach_position(Position pos);
  // Marks an error that was raised while decoding buffered content: it never receives a position, even
  // when the content was read from JSON text.
  void seal() { sealed_ = true; }

 private:
  std::string message_;
  std::string text_;
  bool positioned_ = false;
  bool sealed_ = false;
};

// ---- builders of the decoding texts ------------------------------------------------------------------
// A value as failure texts name it: "null", "boolean `true`", "integer `-7`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map". A string longer than kQuotedStringLimit characters is quoted by its
// first kQuotedStringLimit characters, followed by "…" after the closing quote.
inline constexpr std::size_t kQuotedStringLimit = 1024;
std::string unexpected_null();
std::string unexpected_bool(bool v);
std::string unexpected_unsigned(std::uint64_t v);
std::string unexpected_signed(std::int64_t v);
std::string unexpected_float(double v);
std::string unexpected_string(std::string_view s);
inline constexpr std::string_view kUnexpectedSeq = "sequence";
inline constexpr std::string_view kUnexpectedMap = "map";

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

DecodeError invalid_type(std::string_view found, std::string_view expected);
DecodeError invalid_value(std::string_view found, std::string_view expected);
DecodeError invalid_length(std::uint64_t count, std::string_view expected);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
// "unknown field `x`, expected …", or "…, there are no fields" when `expected` is empty. A name longer
// than kQuotedStringLimit characters is quoted by its beginning, as a string value is ("`…`…").
DecodeError unknown_field(std::string_view name, std::span<const std::string_view> expected);
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// "struct X with N elements" ("with 1 element" for one member).
std::string with_elements(std::string_view expecting, std::size_t n);
// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);

}  // namespace qm::json
