// The word-at-a-time test that lets the JSON writer and reader pass over the plain bytes of a string
// eight at a time: the bytes that end a plain run are the same on both sides (below U+0020, '"' and
// '\\'). Pure constexpr functions.
#pragma once

#include <cstdint>

namespace qm::json {

// The high bit of every byte of `w` that is below U+0020, '"' or '\\', as bit tricks find them: none is
// missed, and the lowest flagged byte is always a true one (a borrow only carries towards higher bytes),
// though a byte above it may be flagged falsely. With the word loaded from memory on a little-endian
// machine, the lowest flagged byte is the first such byte of the eight.
constexpr std::uint64_t plain_run_end_mask(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return below_space | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

// Whether one of the eight bytes of `w` is below U+0020, '"' or '\\'. Exact for the question "any?", so
// a word it clears holds only plain bytes.
constexpr bool word_ends_plain_run(std::uint64_t w) { return plain_run_end_mask(w) != 0; }

// Whether one of the eight bytes of `w` is outside ASCII.
constexpr bool word_has_non_ascii(std::uint64_t w) { return (w & 0x8080808080808080ULL) != 0; }

}  // namespace qm::json
