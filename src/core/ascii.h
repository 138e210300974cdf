// ASCII-only text helpers: the case folding that file names, format words and markup names get where
// the rules say "ignoring ASCII case" (other letters are never folded). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qm {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with "A" to "Z" lower-cased and every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace qm
