// The building blocks with which restore reads and writes rows of tables whose schema it learns at run
// time (the backup's database, the live library, the staging side databases): column discovery through
// "PRAGMA table_info", the primary-key WHERE clause and the upsert SET list. Identifiers are quoted by
// db::quote_sql_identifier only; values are always bound parameters.
//
// None of these opens, commits or rolls back a transaction: they run on the caller's connection inside
// whatever transaction the caller holds, on the thread that holds it. Database failures throw the
// mapped CommandError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/schema_queries.h"

namespace qm::restore {

// A column as restore compares and writes it: name, declared type text and primary-key position (0
// outside the key, else 1-based).
using ColumnRecord = db::TableColumn;

// The columns of `table` in "PRAGMA table_info" order, read through the statement cache; a table that
// does not exist gives an empty list.
std::vector<ColumnRecord> read_table_columns(sql::Connection& conn, std::string_view table);

// A table and the columns a caller leaves out of it (often none).
struct TableDescriptor {
  std::string name;
  std::vector<std::string> excluded;
};

// The table's column names without the excluded ones (byte-equal names), in table order; with
// `primary_key` set only the key columns, sorted by key position (a table without a key gives none).
std::vector<std::string> table_column_info(sql::Connection& conn, const TableDescriptor& table, bool primary_key);

// The key columns of `columns` (pk above 0) in ascending key position (stable).
std::vector<ColumnRecord> primary_key_columns(const std::vector<ColumnRecord>& columns);

// `"b" IS ?1 AND "a" IS ?2` for the key columns in key position order: IS, so a parameter bound to null
// matches a null column. A table without key columns gives the empty text.
std::string build_primary_key_clause(const std::vector<ColumnRecord>& columns);

// `"a","b"`: the quoted names of `columns` in their order, joined with ",".
std::string build_column_name_list(const std::vector<ColumnRecord>& columns);
// "?1,?2,…,?n": one numbered parameter per value of a VALUES list bound by position.
std::string build_parameter_list(std::size_t count);

// For each already quoted identifier, in order: the identifier, "=excluded.", the identifier again. The
// caller joins them with ",".
std::vector<std::string> build_upsert_set_list(const std::vector<std::string>& quoted_identifiers);
// The same from plain column names, each quoted first; the output is identical.
std::vector<std::string> build_upsert_set_list_of_names(const std::vector<std::string>& names);

}  // namespace qm::restore
