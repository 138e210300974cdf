// The full Unicode lower-case mapping (ICU's root locale: full mappings, the final-sigma rule), the one
// place the engine lower-cases text for comparisons beyond ASCII: the plugin document and memory searches
// and the case checks of backup member paths. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The lower-case form of UTF-8 text; ASCII-only text takes a fast path with the same result. ICU
// replaces ill-formed sequences as it maps; a failure of ICU itself throws std::runtime_error.
std::string unicode_lower(std::string_view s);

}  // namespace qm
