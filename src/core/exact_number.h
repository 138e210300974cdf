// A number read from a whole text, as the system's own files write them (a /proc entry, a record of this
// program's): std::from_chars over all of it. Pure; safe from any thread.
#pragma once

#include <charconv>
#include <string_view>

namespace qm {

// Sets `out` to the value of `text` and answers true, when `text` is not empty and is that number whole
// (a leading "-" only where T is signed, no "+", no space); else false.
template <typename T>
bool parse_exact_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace qm
