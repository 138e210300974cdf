// Percent-decoding of URL-encoded paths, in the lenient form: an escape that is not "%" followed by two
// hexadecimal digits stays as written instead of failing. Pure function; the bytes it answers may be any
// bytes, so callers decide how to read them as text.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Each "%" followed by two hexadecimal digits (either case) becomes that byte; any other "%" stays.
std::string percent_decode(std::string_view text);

}  // namespace qm
