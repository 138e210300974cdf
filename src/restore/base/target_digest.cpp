#include "restore/base/target_digest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/ascii.h"
#include "db/query.h"
#include "db/schema_queries.h"

namespace qm::restore {
namespace {

// Record markers of the stream.
constexpr std::uint8_t kSchemaRowMarker = 0x0A;
constexpr std::uint8_t kTableStartMarker = 0x0B;
constexpr std::uint8_t kTableRowMarker = 0x0C;
constexpr std::uint8_t kTableEndMarker = 0x0D;

struct DigestedTable {
  std::string name;
  bool without_rowid = false;
};

}  // namespace

std::string target_row_query(std::string_view table, bool without_rowid, std::vector<db::TableKeyColumn> columns) {
  const std::string quoted = db::quote_sql_identifier(table);
  if (without_rowid) {
    std::erase_if(columns, [](const db::TableKeyColumn& c) { return c.pk <= 0; });
    if (columns.empty()) throw CommandError::db("target table has no stable key");
    std::stable_sort(columns.begin(), columns.end(),
                     [](const db::TableKeyColumn& a, const db::TableKeyColumn& b) { return a.pk < b.pk; });
    std::string order;
    for (const auto& c : columns) {
      if (!order.empty()) order += ',';
      order += db::quote_sql_identifier(c.name);
    }
    return "SELECT * FROM " + quoted + " ORDER BY " + order;
  }
  static constexpr std::array<std::string_view, 3> kAliases = {"rowid", "_rowid_", "oid"};
  for (std::string_view alias : kAliases) {
    const bool shadowed = std::any_of(columns.begin(), columns.end(),
                                      [&](const db::TableKeyColumn& c) { return ascii_iequals(c.name, alias); });
    if (!shadowed) {
      std::string query = "SELECT ";
      query += alias;
      query += ",* FROM " + quoted + " ORDER BY ";
      query += alias;
      return query;
    }
  }
  throw CommandError::db("target table shadows all rowid aliases");
}

std::string digest_target_database(sql::Connection& conn, const backup::Checkpoint& checkpoint) {
  checkpoint();
  Sha256 hasher;
  hasher.update(kTargetDatabaseDigestTag);

  {
    sql::CachedStatement schema =
        db::prepare_cached_statement(conn, "SELECT type,name,tbl_name,sql FROM sqlite_schema ORDER BY type,name");
    while (schema->step()) {
      checkpoint();
      digest_u8(hasher, kSchemaRowMarker);
      for (int col = 0; col < 4; ++col) digest_sql_value(hasher, *schema, col, checkpoint);
    }
  }

  std::vector<DigestedTable> tables;
  {
    sql::CachedStatement list = db::prepare_cached_statement(
        conn,
        "SELECT name,wr FROM pragma_table_list WHERE schema='main' AND name!='sqlite_schema' AND type IN "
        "('table','virtual','shadow') ORDER BY name");
    tables = db::query_rows(*list, {}, [](const db::Row& row) {
      return DigestedTable{row.text(0), row.integer(1) != 0};
    });
  }

  for (const DigestedTable& table : tables) {
    checkpoint();
    digest_u8(hasher, kTableStartMarker);
    digest_sized_bytes(hasher, table.name, checkpoint);
    // Cached, as the table-info reads are: the target is digested at planning and again at every check
    // of the restore, on the same connection.
    sql::CachedStatement rows = db::prepare_cached_statement(
        conn, target_row_query(table.name, table.without_rowid, db::query_table_xinfo_keys(conn, table.name)));
    // The width is read after the first step: a cached statement is compiled again there when the schema
    // changed since it was last used, and only then does it have the table's present columns.
    bool row = rows->step();
    const int columns = rows->column_count();
    digest_u64_le(hasher, static_cast<std::uint64_t>(columns));
    for (; row; row = rows->step()) {
      checkpoint();
      digest_u8(hasher, kTableRowMarker);
      for (int col = 0; col < columns; ++col) digest_sql_value(hasher, *rows, col, checkpoint);
    }
    digest_u8(hasher, kTableEndMarker);
  }

  checkpoint();
  return hasher.finish_hex();
}

}  // namespace qm::restore
