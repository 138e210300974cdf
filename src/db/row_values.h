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

}  // namespace qm::db