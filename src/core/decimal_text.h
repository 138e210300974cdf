// Signed decimal integer texts as the engine stores them in text columns (relay sequence numbers in
// cursors and checkpoint meta values, restored integer cells): an optional single "+" or "-", then one
// or more ASCII digits, in the signed 64-bit range. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// The value of `text`, or none for an empty text, a lone sign, any other character (spaces included) or
// a value outside the signed 64-bit range.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace qm
