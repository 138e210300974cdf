// Pseudo-random content for the benchmarks that store or hash bytes: no compressor, fast path or
// deduplication can shorten it, and the same size and seed give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace qm::bench {

inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 gen(seed);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  for (const std::uint64_t v = gen(); i < size; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
  return bytes;
}

}  // namespace qm::bench
