// Whole-document reading into JSON values and the value comparison the engine uses. nlohmann::json is
// the in-memory value type; these helpers read it with the strict Reader (so "-0" and 1.0 stay floats,
// 5 stays an integer, depth and whole-input rules hold) and compare it without nlohmann's ==, which
// treats 1 and 1.0 as the same value.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/number_format.h"

namespace qm::json {

// One JSON value that must fill the whole input (whitespace may follow); DecodeError otherwise.
nlohmann::json parse_json(std::string_view text);
nlohmann::ordered_json parse_ordered_json(std::string_view text);

// The first byte of the one JSON value that fills the whole input ('{' for an object, '[' for an array,
// '"' for a string, …), checked by parse_json's own rules (depth, UTF-8, whole input) without building
// the value; nullopt where parse_json would throw. For a stored text that is only to be vetted.
std::optional<char> complete_value_start(std::string_view text);

// The largest version number, 2^53 - 1: the last integer every peer's numbers hold exactly.
inline constexpr std::uint64_t kMaxVersionNumber = kExactIntegerBound - 1;

// A version number: a JSON integer from 1 to kMaxVersionNumber, written without fraction or exponent
// (the strict reader keeps 1.0 and 1e0 as floats, which are none). The value, or nothing.
std::optional<std::uint64_t> version_number(const nlohmann::json& value);

// Structural equality that keeps number kinds apart: integers equal integers of the same value (signed
// or unsigned storage alike), floats equal floats with the same value and sign (0.0 and -0.0 differ, as
// their texts do); an integer never equals a float. Object member order does not matter.
bool value_equal(const nlohmann::json& a, const nlohmann::json& b);
bool value_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace qm::json
