#include "db/schema_queries.h"

#include "db/query.h"

namespace qm::db {

std::string query_set_journal_mode_wal(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "PRAGMA journal_mode = WAL");
  return query_row(st, {}, [](const Row& row) { return row.text(0); });
}

std::vector<SchemaTable> list_schema_tables(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
  return query_rows(st, {}, [](const Row& row) { return SchemaTable{row.text(0), row.optional_text(1)}; });
}

std::string quote_table_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace qm::db