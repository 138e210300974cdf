/*
 * Looks a table up by scanning the constant list and reads its columns through the given
 * connection, handing the entry's left-out names to the shared column query.
 */
#include "restore/facts/fact_tables.h"

#include <algorithm>
#include <utility>

#include "restore/base/row_statements.h"

namespace qm::restore {

const DerivedTable* find_derived_table(std::string_view table) {
  for (const DerivedTable& derived : kDerivedTables)
    if (derived.table == table) return &derived;
  return nullptr;
}

std::vector<std::string> derived_table_columns(sql::Connection& conn, const DerivedTable& derived, bool keys_only) {
  TableDescriptor table{std::string(derived.table), {derived.left_out.begin(), derived.left_out.end()}};
  return table_column_info(conn, table, keys_only);
}

}  // namespace qm::restore
