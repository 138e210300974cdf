#include "restore/base/value_digest.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>

#include "restore/base/value_encoding.h"

namespace qm::restore {

void digest_u8(Sha256& hasher, std::uint8_t byte) { hasher.update(std::span(&byte, 1)); }

void digest_u64_le(Sha256& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  store_u64_le(bytes, value);
  hasher.update(std::span(bytes));
}

void digest_sized_bytes(Sha256& hasher, std::span<const std::uint8_t> bytes, const backup::Checkpoint& checkpoint) {
  digest_u64_le(hasher, bytes.size());
  while (!bytes.empty()) {
    checkpoint();
    const std::size_t n = std::min(bytes.size(), kDigestSliceBytes);
    hasher.update(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

void digest_sized_bytes(Sha256& hasher, std::string_view bytes, const backup::Checkpoint& checkpoint) {
  digest_sized_bytes(hasher, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     checkpoint);
}

void digest_sql_value(Sha256& hasher, const sql::Statement& row, int col, const backup::Checkpoint& checkpoint) {
  sqlite3_stmt* st = row.handle();
  // The storage class as stored: sqlite3_column_type before any typed read, which could convert.
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: {
      std::uint8_t bytes[9] = {static_cast<std::uint8_t>(ValueTag::Integer)};
      store_u64_le(bytes + 1, static_cast<std::uint64_t>(sqlite3_column_int64(st, col)));
      hasher.update(std::span(bytes));
      return;
    }
    case SQLITE_FLOAT: {
      std::uint8_t bytes[9] = {static_cast<std::uint8_t>(ValueTag::Real)};
      store_u64_le(bytes + 1, std::bit_cast<std::uint64_t>(sqlite3_column_double(st, col)));
      hasher.update(std::span(bytes));
      return;
    }
    case SQLITE_TEXT:
      // A text's bytes as stored (a UTF-8 database).
      digest_u8(hasher, static_cast<std::uint8_t>(ValueTag::Text));
      digest_sized_bytes(hasher, stored_column_bytes(row, col, ValueTag::Text), checkpoint);
      return;
    case SQLITE_BLOB:
      digest_u8(hasher, static_cast<std::uint8_t>(ValueTag::Blob));
      digest_sized_bytes(hasher, stored_column_bytes(row, col, ValueTag::Blob), checkpoint);
      return;
    default:
      digest_u8(hasher, static_cast<std::uint8_t>(ValueTag::Null));
      return;
  }
}

}  // namespace qm::restore
