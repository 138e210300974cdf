// Shared statements that set up a connection and list a database's schema: the journal-mode switch of
// the open and the table listing of the data wipe, each bound to its exact SQL, plus the quoting of a
// table name for statements that must name one.
//
// Each runs in the query frame on the connection its caller holds (the `Db` lock, or the open before
// `Db` exists) and throws the mapped CommandError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace qm::db {

// "PRAGMA journal_mode = WAL": the journal mode the engine reports afterwards (not checked: an
// in-memory or read-only medium answers another mode).
std::string query_set_journal_mode_wal(sql::Connection& conn);

// One row of "SELECT name, sql FROM sqlite_master WHERE type = 'table'".
struct SchemaTable {
  std::string name;
  std::optional<std::string> sql;
};
// Every table of the main schema in the order the engine lists them (the statement has no ORDER BY).
std::vector<SchemaTable> list_schema_tables(sql::Connection& conn);

// The name between double quotes with every double quote inside doubled, so a statement names exactly
// that table.
std::string quote_table_name(std::string_view name);

}  // namespace qm::db