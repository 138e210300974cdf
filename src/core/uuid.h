// UUIDs: random version-4 generation and the parser for the forms outside input may use.
// Pure functions apart from the random source; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

using UuidBytes = std::array<std::uint8_t, 16>;

// A new random version-4 UUID, hyphenated lower case ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string new_uuid_v4();

// Accepts the hyphenated form, 32 plain digits, the braced hyphenated form and "urn:uuid:" followed by
// the hyphenated form; digits of either case. Anything else is nullopt.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// Hyphenated lower case.
std::string format_uuid(const UuidBytes& bytes);

}  // namespace qm
