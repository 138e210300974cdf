// The one byte encoding of SQLite values that every restore digest and every row key shares: a tag byte
// for the storage class, then its body (8 little-endian bytes for an integer or for a real's bit
// pattern; a u64 byte count, then the bytes, for a text or a blob; nothing for a null). Digests and keys
// computed by different steps, or by different builds, agree only if they all read these constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/sqlite.h"

namespace qm::restore {

enum class ValueTag : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

// The largest slice of a text or blob hashed between two checkpoints (1 MiB).
inline constexpr std::size_t kDigestSliceBytes = 1'048'576;

// `v` as 8 bytes, least significant first.
inline void store_u64_le(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t load_u64_le(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

// The bytes of the text or blob (`tag`) in column `col` of the current row, as stored: no conversion,
// no check of the text. SQLite's failure to hand them over (out of memory) throws.
std::span<const std::uint8_t> stored_column_bytes(const sql::Statement& row, int col, ValueTag tag);

}  // namespace qm::restore
