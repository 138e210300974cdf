/*
 * Reads a table's columns from SQLite and builds the pieces of SQL text that address its rows.
 * Parameters are numbered from ?1 in each builder, and equal numbers in one statement mean the
 * same bound value, so a key clause and a parameter list cannot simply be joined when their values
 * differ.
 */
#include "restore/base/row_statements.h"

#include <algorithm>

#include "db/query.h"

namespace qm::restore {

std::vector<ColumnRecord> read_table_columns(sql::Connection& conn, std::string_view table) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, db::table_info_pragma(table));
  return db::query_rows(*st, {}, db::map_table_info_column_row);
}

std::vector<std::string> table_column_info(sql::Connection& conn, const TableDescriptor& table, bool primary_key) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, db::table_info_pragma(table.name));
  std::vector<db::TableKeyColumn> columns = db::query_rows(*st, {}, db::map_table_key_row);
  // An excluded column is dropped even when it belongs to the key, so the key names returned can
  // be fewer than the table's key columns.
  std::erase_if(columns, [&](const db::TableKeyColumn& c) {
    return std::find(table.excluded.begin(), table.excluded.end(), c.name) != table.excluded.end() ||
           (primary_key && c.pk < 1);
  });
  if (primary_key) {
    // For columns a, b with PRIMARY KEY (b, a), a has position 2 and b has 1, so the result is b,
    // a.
    std::stable_sort(columns.begin(), columns.end(),
                     [](const db::TableKeyColumn& a, const db::TableKeyColumn& b) { return a.pk < b.pk; });
  }
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (auto& c : columns) names.push_back(std::move(c.name));
  return names;
}

std::vector<ColumnRecord> primary_key_columns(const std::vector<ColumnRecord>& columns) {
  std::vector<ColumnRecord> keys;
  for (const auto& c : columns)
    if (c.pk > 0) keys.push_back(c);
  std::stable_sort(keys.begin(), keys.end(), [](const ColumnRecord& a, const ColumnRecord& b) { return a.pk < b.pk; });
  return keys;
}

std::string build_primary_key_clause(const std::vector<ColumnRecord>& columns) {
  std::string clause;
  int i = 0;
  for (const auto& c : primary_key_columns(columns)) {
    if (i > 0) clause += " AND ";
    clause += db::quote_sql_identifier(c.name);
    clause += " IS ?";
    // The number follows key order, not table order, so values must be bound in the order
    // primary_key_columns gives. The increment here also makes the next round add " AND ".
    clause += std::to_string(++i);
  }
  return clause;
}

std::string build_column_name_list(const std::vector<ColumnRecord>& columns) {
  std::string names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) names += ',';
    names += db::quote_sql_identifier(columns[i].name);
  }
  return names;
}

std::string build_parameter_list(std::size_t count) {
  std::string parameters;
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) parameters += ',';
    parameters += '?';
    parameters += std::to_string(i);
  }
  return parameters;
}

std::vector<std::string> build_upsert_set_list(const std::vector<std::string>& quoted_identifiers) {
  std::vector<std::string> out;
  out.reserve(quoted_identifiers.size());
  // In an upsert, "excluded" is the row the INSERT tried to add, so the existing row takes its
  // values. Identifiers go into the SQL unchanged and must arrive quoted.
  for (const auto& id : quoted_identifiers) out.push_back(id + "=excluded." + id);
  return out;
}

std::vector<std::string> build_upsert_set_list_of_names(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(db::quote_sql_identifier(n));
  return build_upsert_set_list(quoted);
}

}  // namespace qm::restore
