// The schema stage of the preflight: the archive's sqlite_schema against the schema this build's open
// makes, the migration history, every cell against its column's declared type, the row counts against
// the manifest, and the declared references.
#include <sqlite3.h>

#include <cmath>

#include "backup/backup_preflight.h"
#include "core/utf8.h"
#include "db/database.h"
#include "db/query.h"
#include "db/schema.h"
#include "db/schema_queries.h"
#include "db/sql_functions.h"
#include "json/value.h"

namespace qm::backup {

namespace {

// read_archive_schema() asks for 4097 rows, one more than this, so that a surplus object shows up
// as a row instead of being cut off unseen. Change the two together.
constexpr std::size_t kMaxSchemaObjects = 4096;
constexpr std::size_t kMaxSchemaNameBytes = 1024;
constexpr std::size_t kMaxSchemaSqlBytes = 262'144;
// The sum over the name, type, table name and SQL of all rows. Sixteen SQL texts of the largest
// size, 262,144 bytes each, would fill it, so a schema can pass every single limit and still be
// refused here.
constexpr std::uint64_t kMaxSchemaTextBytes = 4'194'304;
// Read-write, created, URI names allowed, no SQLite mutex: a private scratch database.
constexpr int kScratchOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

[[noreturn]] void refuse_schema(std::string message) { throw CommandError::backup_invalid_archive(std::move(message)); }

// A column as the scan checks its cells.
struct ScannedColumn {
  db::ArchiveColumn column;
  bool holds_json = false;
};

// Goes by the column's name alone: "json" and "payload_json" count, "jsonb" does not. Columns of
// app_kv are left out whatever they are called, so their text need not be JSON.
bool is_json_column(std::string_view column, std::string_view table) {
  return table != "app_kv" && (column == "json" || column.ends_with("_json"));
}

// One complete JSON value, then only space, tab, line feed or carriage return, as the engine's reader
// takes it: what this admits, every later strict read of the column admits too.
bool is_complete_json(std::string_view text) { return json::complete_value_start(text).has_value(); }

// Compares the storage class of the value itself with the declared type, since SQLite does not by
// itself hold a column to its type. The type is matched as an exact string; an empty one admits
// every class, and one outside the names below admits only NULL, where the column allows it.
void check_cell_storage_type(const sql::Statement& st, int col, const ScannedColumn& scanned) {
  const db::ArchiveColumn& c = scanned.column;
  const std::string_view type = c.declared_type;
  bool accepted = false;
  switch (st.column_type(col)) {
    case SQLITE_NULL:
      accepted = !c.required;
      break;
    case SQLITE_INTEGER:
      // A whole number is taken in a REAL column too, but the reverse does not hold: a float in an
      // INTEGER column is refused.
      accepted = type.empty() || type == "INTEGER" || type == "REAL";
      break;
    case SQLITE_FLOAT:
      // An infinity is refused even where the column declares no type.
      accepted = std::isfinite(st.column_double(col)) && (type.empty() || type == "REAL");
      break;
    case SQLITE_TEXT: {
      const std::string_view text = st.column_text(col);
      // The encoding is checked first because the JSON check reads the same bytes. Both come
      // before the type test, so bad text is reported by its own message even in a column that
      // takes no text.
      if (!is_valid_utf8(text)) refuse_schema("non-UTF8 SQLite text");
      if (scanned.holds_json && !is_complete_json(text)) refuse_schema("invalid persisted JSON in backup");
      accepted = type.empty() || type == "TEXT";
      break;
    }
    case SQLITE_BLOB:
      accepted = type.empty() || type == "BLOB";
      break;
    default:
      break;
  }
  if (!accepted) refuse_schema("SQLite row does not match its declared storage type");
}

// table_xinfo, unlike table_info, also lists hidden and generated columns; scan_table() needs
// their mark to leave them out.
std::vector<db::ArchiveColumn> read_table_xinfo_columns(sql::Connection& conn, std::string_view table) {
  sql::Statement st = db::prepare_statement(conn, db::table_xinfo_pragma(table));
  return db::query_rows(st, {}, db::map_archive_column_row);
}

// Every row of one table, each cell checked; the row count.
std::uint64_t scan_table(sql::Connection& conn, const std::string& table, const PreflightBudget& budget) {
  std::vector<ScannedColumn> columns;
  for (db::ArchiveColumn& c : read_table_xinfo_columns(conn, table)) {
    if (c.hidden) continue;
    // Worked out before the next line moves the column, and its name with it, into the list.
    const bool holds_json = is_json_column(c.name, table);
    columns.push_back(ScannedColumn{std::move(c), holds_json});
  }
  sql::Statement st = db::prepare_statement(conn, "SELECT * FROM " + db::quote_sql_identifier(table));
  if (static_cast<std::size_t>(st.column_count()) != columns.size())
    refuse_schema("unexpected hidden or generated SQLite columns");
  std::uint64_t rows = 0;
  while (st.step()) {
    check_preflight_budget(budget);
    for (std::size_t i = 0; i < columns.size(); ++i) check_cell_storage_type(st, static_cast<int>(i), columns[i]);
    ++rows;
  }
  return rows;
}

// Walks the archive's rows and the built-in list in step, both by position. With three built-in
// migrations, a fourth row is refused before it could index past the list, and an archive with
// only two leaves the loop at position 2 and is refused after it.
void check_migration_history(sql::Connection& conn) {
  const std::span<const db::Migration> builtin = db::schema_migration_list();
  sql::Statement st = db::prepare_statement(conn, "SELECT version,name FROM schema_migrations ORDER BY version");
  std::size_t position = 0;
  while (st.step()) {
    if (position >= builtin.size()) refuse_schema("backup migration history contains unexpected records");
    const db::Row row(st);
    const std::int64_t version = row.integer(0);
    if (version != builtin[position].version || row.type(1) != SQLITE_TEXT || row.text(1) != builtin[position].name)
      refuse_schema("backup migration history does not match this build");
    ++position;
  }
  if (position < builtin.size()) refuse_schema("backup migration history does not match this build");
}

// A missing table counts as 0, which `blobs` needs: the archive is allowed not to have it.
std::uint64_t count_of(const std::map<std::string, std::uint64_t>& counts, std::string_view table) {
  const auto it = counts.find(std::string(table));
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

// Serves both the archive and the scratch database, so the two maps compare like with like. Sizes
// are tested on the statement's text before the entry is built, so an overlong schema is refused
// before it piles up in the map.
ArchiveSchema read_archive_schema(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT name,type,tbl_name,sql FROM sqlite_schema ORDER BY name LIMIT 4097");
  ArchiveSchema schema;
  std::uint64_t total = 0;
  while (st.step()) {
    for (int col = 0; col < 4; ++col) {
      // A NULL adds nothing to the total; the sql of an automatic index is one.
      if (st.column_type(col) != SQLITE_TEXT) continue;
      const std::size_t bytes = st.column_text(col).size();
      total += bytes;
      if (bytes > (col == 3 ? kMaxSchemaSqlBytes : kMaxSchemaNameBytes) || total > kMaxSchemaTextBytes)
        refuse_schema("SQLite schema metadata exceeds limit");
    }
    const db::Row row(st);
    std::string name = row.text(0);
    ArchiveSchemaEntry entry{row.text(1), row.text(2), row.optional_text(3)};
    if (!schema.emplace(std::move(name), std::move(entry)).second || schema.size() > kMaxSchemaObjects)
      refuse_schema("duplicate or excessive SQLite schema objects");
  }
  return schema;
}

// Makes the expected schema by running this build's own migrations on an empty in-memory database,
// so there is no second list to keep up to date. The snapshot taken between the migrations and the
// index step tells which indexes only the latter adds.
ArchiveSchema build_expected_schema(std::set<std::string>& exempt) {
  sql::Connection scratch = sql::Connection::open(":memory:", kScratchOpenFlags);
  db::register_sql_functions(scratch);
  db::run_schema_migrations(scratch, db::kNoSchemaVersionLimit, db::MigrationSeams{});
  const ArchiveSchema migrated = read_archive_schema(scratch);
  db::ensure_indexes_after_migrations(scratch);
  // Creates the sqlite_stat tables, so that an archive whose database has been analysed finds its
  // own among the expected objects.
  scratch.exec("ANALYZE;");
  ArchiveSchema expected = read_archive_schema(scratch);
  // Exempt objects may be absent from the archive. One that is present must still equal the
  // expected entry.
  exempt = {"blobs", "sqlite_autoindex_blobs_1", "sqlite_stat1", "sqlite_stat4"};
  for (const auto& [name, entry] : expected)
    if (entry.type == "index" && !migrated.contains(name)) exempt.insert(name);
  return expected;
}

// The objects are compared before any table is read, so the scans meet only tables this build
// makes itself. Returns the row counts once they have matched the manifest.
std::map<std::string, std::uint64_t> preflight_backup_schema(sql::Connection& conn, const BackupManifest& manifest,
                                                             const PreflightBudget& budget) {
  check_preflight_budget(budget);
  const ArchiveSchema archive = read_archive_schema(conn);
  std::set<std::string> exempt;
  const ArchiveSchema expected = build_expected_schema(exempt);
  for (const auto& [name, entry] : archive) {
    const auto it = expected.find(name);
    if (it == expected.end() || it->second != entry) refuse_schema("unsupported SQLite schema object: " + name);
  }
  for (const auto& [name, entry] : expected)
    if (!archive.contains(name) && !exempt.contains(name)) refuse_schema("missing SQLite schema object: " + name);
  check_migration_history(conn);

  std::map<std::string, std::uint64_t> counts;
  for (const auto& [name, entry] : archive) {
    check_preflight_budget(budget);
    // SQLite's own tables, such as sqlite_stat1, are neither scanned nor counted; a manifest that
    // listed one would fail the comparison below.
    if (entry.type != "table" || name.starts_with("sqlite_")) continue;
    counts.emplace(name, scan_table(conn, name, budget));
  }
  // Both keys and values must agree: an empty table has to stand in the manifest with 0, not be
  // left out.
  if (counts != manifest.tables) refuse_schema("backup table counts differ from manifest");
  if (count_of(counts, "blobs") != 0) refuse_schema("legacy inline blobs must be migrated before full backup");
  if (count_of(counts, "plugin_update_journal") != 0) refuse_schema("backup contains an unfinished plugin update");
  sql::Statement fk = db::prepare_statement(conn, "PRAGMA foreign_key_check");
  if (fk.step()) refuse_schema("backup contains broken declared references");
  return counts;
}

}  // namespace qm::backup
