/*
 * Finds a table's entry in the fixed list of derived tables and reads the table's columns, handing
 * on the entry's left-out columns.
 */
#include "restore/restore_fact_tables.h"

#include <algorithm>
#include <utility>

#include "backup/row_statements.h"

namespace qm::restore {

// Returns null for a table not in the list, so test the result.
const DerivedTableSpec* find_derived_table(std::string_view table) {
  for (const DerivedTableSpec& spec : kDerivedTables)
    if (spec.table == table) return &spec;
  return nullptr;
}

std::vector<std::string> derived_table_columns(sql::Connection& conn, const DerivedTableSpec& spec, bool keys_only) {
  backup::TableDescriptor table{std::string(spec.table), {spec.left_out.begin(), spec.left_out.end()}};
  return backup::table_column_info(conn, table, keys_only);
}

}  // namespace qm::restore
