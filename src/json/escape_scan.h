// The tests that let the JSON writer and reader pass over the plain bytes of a string several at a time:
// the bytes that end a plain run are the same on both sides (below U+0020, '"' and '\\'). A word of eight
// bytes is tested with bit tricks, a block of sixteen with SSE2 (part of every x86-64 processor; elsewhere
// byte by byte). Pure functions.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The sixteen bytes at `p`: bit i of `stops` is set when byte i ends a plain run, bit i of `non_ascii`
// when it is outside ASCII.
struct BlockScan {
  std::uint32_t stops = 0;
  std::uint32_t non_ascii = 0;
};

inline BlockScan scan_block16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A byte is below U+0020 when the smaller of it and 0x1F (compared unsigned) is the byte itself.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i stops = _mm_or_si128(control, _mm_or_si128(quote, backslash));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(stops)), static_cast<std::uint32_t>(_mm_movemask_epi8(v))};
#else
  BlockScan out;
  for (int i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') out.stops |= 1u << i;
    if (c >= 0x80) out.non_ascii |= 1u << i;
  }
  return out;
#endif
}

}  // namespace qm::json
