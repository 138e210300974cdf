// Row values: a row of any statement taken column by column as owned SQLite values (NULL, integer, real,
// text, bytes), as the projection checkpoints of sync keep them. Text columns keep their stored bytes.
// Runs on the thread that holds the statement's connection; the values outlive the row.
#pragma once

#include <vector>

#include "core/sqlite.h"
#include "db/query.h"

namespace qm::db {

// Column 0 up to the row's column count minus one.
std::vector<sql::Value> row_values(const Row& row);

// The values of the columns from `first` up to, not including, `end`, each in its stored class with no
// conversion. A position at or past the row's column count fails with the column-index-out-of-range
// error of that position, and nothing read before it is answered.
std::vector<sql::Value> read_row_values(const Row& row, int first, int end);

}  // namespace qm::db