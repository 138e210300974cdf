#include "restore/base/value_encoding.h"

#include <sqlite3.h>

namespace qm::restore {

std::span<const std::uint8_t> stored_column_bytes(const sql::Statement& row, int col, ValueTag tag) {
  sqlite3_stmt* st = row.handle();
  // The pointer first, then the length: asking for the bytes is what settles their count.
  const void* data = tag == ValueTag::Text ? static_cast<const void*>(sqlite3_column_text(st, col))
                                           : sqlite3_column_blob(st, col);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
  if (data == nullptr && size != 0) row.connection().fail(SQLITE_NOMEM);
  return {static_cast<const std::uint8_t*>(data), size};
}

}  // namespace qm::restore
