/*
 * Lower-cases UTF-8 text, going to ICU only when some byte is 0x80 or above.
 */
#include "core/unicode_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/ascii.h"

namespace qm {

std::string unicode_lower(std::string_view s) {
  std::string out;
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(s);
  }
  // The input size is only a capacity hint; the result may be longer, as when U+0130 (two bytes)
  // becomes "i" and U+0307 (three bytes).
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) throw std::runtime_error(fmt::format("lower-case mapping failed: {}", u_errorName(status)));
  return out;
}

}  // namespace qm
