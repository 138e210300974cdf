// The JSON number rule: how every integer and double the engine writes is spelled. This is the one place
// the rule lives; the value writer, the record writer and the "floating point `…`" part of decoding errors
// all call it, so a hashed text and an error message can never disagree on a number.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::json {

// Appends a double by the record-encoding rule: the shortest digits that read back as the same double;
// plain decimal with at least one fractional digit when the decimal exponent is in -5..15
// (1e15 -> "1000000000000000.0", 1e-5 -> "0.00001", 1.0 -> "1.0"), otherwise scientific with a signed
// exponent ("1e+16", "1.5e-7", "5e-324"); the sign of negative zero is kept ("-0.0"). NaN and the
// infinities are written as null.
void append_double(std::string& out, double value);
std::string format_double(double value);
// The same spelling written at `out`, which has room for kMaxDoubleChars bytes; returns the end.
inline constexpr std::size_t kMaxDoubleChars = 32;
char* write_double(char* out, double value);

// The same spelling for use inside messages, where a non-finite value (never produced by JSON) is named
// "inf", "-inf" or "NaN" instead of null.
std::string format_double_for_message(double value);

// 2^53, the first integer beyond which a double (the web application's number) no longer holds every
// integer exactly: amounts and stamps the page must read back unchanged stay below it.
inline constexpr std::int64_t kExactIntegerBound = std::int64_t{1} << 53;

void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);

}  // namespace qm::json
