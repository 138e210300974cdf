// Wall-clock time in the forms the system stores: Unix milliseconds and the UTC timestamp text
// "YYYY-MM-DDTHH:MM:SS.sssZ" (SQLite's strftime('%Y-%m-%dT%H:%M:%fZ')). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A local hour of day is 0 to 23.
inline constexpr std::int64_t kHoursPerDay = 24;

std::int64_t unix_millis_now();
// The timestamp text of a moment given in Unix milliseconds (years 0000 to 9999).
std::string utc_timestamp(std::int64_t unix_ms);
std::string utc_timestamp_now();
// The inverse for exactly that form; nullopt for anything else.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

}  // namespace qm
