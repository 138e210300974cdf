// ASCII-only text helpers: the case folding that file names, format words, markup names, SQL column
// names and request header names get where the rules say "ignoring ASCII case" (other letters, UTF-8
// included, are never folded). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with "A" to "Z" lower-cased and every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether the texts are equal once "A" to "Z" are lower-cased in both.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace qm
