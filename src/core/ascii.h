// ASCII case folding for names that compare without regard to case (SQL column names, request header
// names). Only A to Z fold; every other byte, UTF-8 included, compares as it is.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace qm {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace qm
