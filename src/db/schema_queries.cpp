#include "db/schema_queries.h"

#include "db/query.h"

namespace qm::db {

std::string query_set_journal_mode_wal(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "PRAGMA journal_mode = WAL");
  return query_row(st, {}, [](const Row& row) { return row.text(0); });
}

// WAL mode is recorded in the database file, so a copy of a WAL database opens in WAL again until
// this switches it back. SQLite cannot leave WAL inside a transaction, so call it outside one.
std::string query_set_journal_mode_delete(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "PRAGMA journal_mode=DELETE");
  return query_row(st, {}, [](const Row& row) { return row.text(0); });
}

std::string query_snapshot_quick_check(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "PRAGMA quick_check");
  return query_row(st, {}, [](const Row& row) { return row.text(0); });
}

std::vector<std::pair<std::string, std::uint64_t>> query_table_row_counts(sql::Connection& conn) {
  sql::Statement names = prepare_statement(
      conn, "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  // The names are collected in full before the first count runs, and the loop owns them, so each
  // can be moved into the result once its SQL has been built.
  for (std::string& name : query_rows(names, {}, [](const Row& row) { return row.text(0); })) {
    sql::CachedStatement count = prepare_cached_statement(conn, "SELECT count(*) FROM " + quote_sql_identifier(name));
    const std::uint64_t rows = query_row(*count, {}, [](const Row& row) { return row.count(0); });
    counts.emplace_back(std::move(name), rows);
  }
  return counts;
}

std::vector<SchemaTable> list_schema_tables(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
  return query_rows(st, {}, [](const Row& row) { return SchemaTable{row.text(0), row.optional_text(1)}; });
}

// The limit of 1 stops the check at the first problem, as only one row is read. Unlike
// quick_check, it also compares index contents with their tables.
std::string query_integrity_check(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "PRAGMA integrity_check(1)");
  return query_row(st, {}, [](const Row& row) { return row.text(0); });
}

std::optional<std::string> query_first_orphan_ai_message(sql::Connection& conn) {
  // A message whose conversation_id is NULL counts as an orphan too: `c.id=NULL` is never true, so
  // NOT EXISTS holds.
  sql::Statement st = prepare_statement(
      conn,
      "SELECT m.id FROM ai_messages m WHERE NOT EXISTS(SELECT 1 FROM ai_conversations c WHERE "
      "c.id=m.conversation_id) ORDER BY m.id LIMIT 1");
  return query_row_optional(st, {}, [](const Row& row) { return row.text(0); });
}

std::string map_trigger_name_row(const Row& row) { return row.text(0); }

std::vector<std::string> list_trigger_names(sql::Connection& conn) {
  sql::Statement st = prepare_statement(conn, "SELECT name FROM sqlite_schema WHERE type='trigger'");
  return query_rows(st, {}, map_trigger_name_row);
}

std::string quote_sql_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    // An undoubled quote would end the identifier early and leave the rest of the name to be read
    // as SQL: a"b must become "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// An empty span gives an empty text, which is no valid column list. A comma inside a name does not
// split it: id and a,b give "id","a,b".
std::string quote_sql_identifier_list(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += quote_sql_identifier(names[i]);
  }
  return out;
}

std::string table_info_pragma(std::string_view table) {
  return "PRAGMA table_info(" + quote_sql_identifier(table) + ")";
}

std::string table_xinfo_pragma(std::string_view table) {
  return "PRAGMA table_xinfo(" + quote_sql_identifier(table) + ")";
}

// The key position follows the key's declaration, not the table order: with columns a, b and
// PRIMARY KEY(b, a), a has pk 2 and b has pk 1.
TableKeyColumn map_table_key_row(const Row& row) { return TableKeyColumn{row.text(1), row.integer(5)}; }

TableColumn map_table_info_column_row(const Row& row) {
  return TableColumn{row.text(1), row.text(2), row.integer(5)};
}

ArchiveColumn map_archive_column_row(const Row& row) {
  ArchiveColumn column;
  column.name = row.text(1);
  column.declared_type = row.text(2);
  // pk is read only when NOT NULL is not declared: the key position matters only for that case.
  column.required = row.boolean(3) || row.integer(5) != 0;
  // SQLite reports generated columns as 2 or 3, so they stay not hidden here. Column 6 exists in
  // table_xinfo only, so table_info rows do not fit this mapper.
  column.hidden = row.integer(6) == 1;
  return column;
}

std::vector<TableKeyColumn> query_table_xinfo_keys(sql::Connection& conn, std::string_view table) {
  // The table-valued form with the name bound: SQLite compiles a PRAGMA statement anew at every run, so a
  // cached "PRAGMA table_xinfo" costs a parse per table each time the target is digested.
  sql::CachedStatement st = prepare_cached_statement(conn, "SELECT * FROM pragma_table_xinfo(?1)");
  return query_rows(*st, {table}, map_table_key_row);
}

}  // namespace qm::db
