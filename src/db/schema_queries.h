// Shared statements that set up a connection and list a database's schema: the journal-mode switch of
// the open, the table listing of the data wipe and the column pragmas of backup and restore, each bound
// to its exact SQL, plus the one quoting of an identifier for statements that must name a table or a
// column they learn at run time.
//
// Each runs in the query frame on the connection its caller holds (the `Db` lock, or the open before
// `Db` exists) and throws the mapped CommandError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "db/query.h"

namespace qm::db {

// "PRAGMA journal_mode = WAL": the journal mode the engine reports afterwards (not checked: an
// in-memory or read-only medium answers another mode).
std::string query_set_journal_mode_wal(sql::Connection& conn);

// The backup snapshot copy's own statements (each prepared afresh, never cached): "PRAGMA
// journal_mode=DELETE" (the mode answered, not checked), the first line "PRAGMA quick_check" answers,
// and the row count of every table that is not SQLite's own ("SELECT name FROM sqlite_schema WHERE
// type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name", then "SELECT count(*) FROM " and the quoted
// name through the statement cache), in name order.
std::string query_set_journal_mode_delete(sql::Connection& conn);
std::string query_snapshot_quick_check(sql::Connection& conn);
std::vector<std::pair<std::string, std::uint64_t>> query_table_row_counts(sql::Connection& conn);

// One row of "SELECT name, sql FROM sqlite_master WHERE type = 'table'".
struct SchemaTable {
  std::string name;
  std::optional<std::string> sql;
};
// Every table of the main schema in the order the engine lists them (the statement has no ORDER BY).
std::vector<SchemaTable> list_schema_tables(sql::Connection& conn);

// One row of "SELECT name FROM sqlite_schema WHERE type='trigger'": the trigger's name.
std::string map_trigger_name_row(const Row& row);
// Every trigger of the main schema in the order the engine lists them (no ORDER BY): the candidate
// builders drop each of them before any row goes in.
std::vector<std::string> list_trigger_names(sql::Connection& conn);

// The name between double quotes with every double quote inside doubled, so a statement names exactly
// that table or column. Nothing else is escaped or refused. Names that come from an archive or a request
// reach SQL only through this function, and only once they were found in the schema of the database
// the statement runs on.
std::string quote_sql_identifier(std::string_view name);
// The names, each quoted as above, joined by "," in the order given (a column or key list).
std::string quote_sql_identifier_list(std::span<const std::string> names);

// "PRAGMA integrity_check(1)": the text of its first row ("ok" for a sound file).
std::string query_integrity_check(sql::Connection& conn);
// The first chat message (by id) that names a conversation that does not exist; absent when none does.
std::optional<std::string> query_first_orphan_ai_message(sql::Connection& conn);

// ---- column pragmas ---------------------------------------------------------------------------------
// "PRAGMA table_info(<quoted table>)" and "PRAGMA table_xinfo(<quoted table>)" rows: cid 0, name 1,
// type 2, notnull 3, dflt_value 4, pk 5 (0 outside the primary key, else the 1-based key position) and,
// for table_xinfo, hidden 6. A declared type is text; a column declared without one has the empty text.

// The text "PRAGMA table_info(" + quoted table + ")" and its table_xinfo twin.
std::string table_info_pragma(std::string_view table);
std::string table_xinfo_pragma(std::string_view table);

// A column's name and primary-key position.
struct TableKeyColumn {
  std::string name;
  std::int64_t pk = 0;
  friend bool operator==(const TableKeyColumn&, const TableKeyColumn&) = default;
};
// A column's name, declared type and primary-key position.
struct TableColumn {
  std::string name;
  std::string declared_type;
  std::int64_t pk = 0;
  friend bool operator==(const TableColumn&, const TableColumn&) = default;
};
// A column of an archive table as the schema check compares it: required when NOT NULL is declared or,
// failing that, when the column is part of the primary key (SQLite lets a key column of a rowid table
// hold NULL, so the schema must say it); hidden only when table_xinfo says exactly 1.
struct ArchiveColumn {
  std::string name;
  std::string declared_type;
  bool required = false;
  bool hidden = false;
  friend bool operator==(const ArchiveColumn&, const ArchiveColumn&) = default;
};

// Row mappers of the pragmas above: the first of either pragma (both place name and pk alike), the
// second of table_info, the last of table_xinfo.
TableKeyColumn map_table_key_row(const Row& row);
TableColumn map_table_info_column_row(const Row& row);
ArchiveColumn map_archive_column_row(const Row& row);

// The names and key positions of `table` through "PRAGMA table_xinfo" (statement cache), hidden columns
// included, in table order; a table that does not exist gives an empty list.
std::vector<TableKeyColumn> query_table_xinfo_keys(sql::Connection& conn, std::string_view table);

}  // namespace qm::db