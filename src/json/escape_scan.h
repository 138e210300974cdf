// The word-at-a-time test that lets the JSON writer and reader pass over the plain bytes of a string
// eight at a time: the bytes that end a plain run are the same on both sides (below U+0020, '"' and
// '\\'). Pure constexpr functions.
#pragma once

#include <cstdint>

namespace qm::json {

// Whether one of the eight bytes of `w` is below U+0020, '"' or '\\'. Exact for the question "any?"
// (the bit tricks never answer none when there is one), so a word it clears holds only plain bytes.
constexpr bool word_ends_plain_run(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return below_space || has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'));
}

// Whether one of the eight bytes of `w` is outside ASCII.
constexpr bool word_has_non_ascii(std::uint64_t w) { return (w & 0x8080808080808080ULL) != 0; }

}  // namespace qm::json
