/*
 * Copies a span of a row's columns into owned values; the whole row is the span from 0.
 */
#include "db/row_values.h"

namespace qm::db {

std::vector<sql::Value> read_row_values(const Row& row, int first, int end) {
  std::vector<sql::Value> out;
  // With `first` 3 and `end` 2 the difference -1 would cast to a huge size.
  if (end > first) out.reserve(static_cast<std::size_t>(end - first));
  for (int i = first; i < end; ++i) out.push_back(row.value(i));
  return out;
}

std::vector<sql::Value> row_values(const Row& row) { return read_row_values(row, 0, row.column_count()); }

}  // namespace qm::db
