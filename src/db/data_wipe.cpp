#include "db/data_wipe.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/transaction.h"
#include "db/local_device.h"
#include "db/query.h"

namespace qm::db {
namespace {

constexpr std::string_view kVirtualTablePrefix = "CREATE VIRTUAL TABLE";

// Tables whose rows triggers of other tables add while those are emptied: deleted after them, and the
// source clock (which every source table's trigger advances) after everything else.
int wipe_rank(std::string_view table) {
  if (table == "context_bundle_source_clock") return 2;
  if (table == "book_removal_cleanup" || table == "plugin_document_generations") return 1;
  return 0;
}

bool is_virtual_table(const SchemaTable& table) {
  return table.sql && ascii_istarts_with(*table.sql, kVirtualTablePrefix);
}

void empty_tables(sql::Connection& conn, std::span<const std::string> tables) {
  sql::in_deferred_transaction(conn, [&] {
    // Foreign keys are checked at COMMIT only, so the delete order needs no regard for them.
    conn.exec("PRAGMA defer_foreign_keys = ON;");
    for (const std::string& table : tables) {
      try {
        conn.exec(fmt::format("DELETE FROM {}", quote_sql_identifier(table)));
      } catch (const CommandError& e) {
        throw internal_error(fmt::format("wiping {}: {}", table, e.message));
      }
    }
    // Emptying the other tables fired the change-feed triggers; a new epoch makes every cursor that was
    // handed out before the wipe stale.
    conn.exec("DELETE FROM capability_changes");
    conn.exec("DELETE FROM capability_change_cursors");
    conn.exec(
        "INSERT INTO capability_change_state(id,epoch) VALUES(1,lower(hex(randomblob(24)))) "
        "ON CONFLICT(id) DO UPDATE SET epoch=excluded.epoch");
    ensure_local_device(conn);  // the table is empty now: a new device id
    sql::Statement marker = prepare_statement(
        conn, "INSERT INTO app_kv(key,value_json,updated_at) VALUES(?1,'1',strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
    for (std::string_view key : kWipeMarkerKeys) execute(marker, {key});
  });
}

// Copies the vacuumed database back from the WAL and empties the -wal file, so that no page of the
// deleted data lingers there. The wipe is complete without it; a failure is only logged.
void truncate_wal(sql::Connection& conn) {
  try {
    sql::Statement st = prepare_statement(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    const bool busy = query_row(st, {}, [](const Row& row) { return row.integer(0) != 0; });
    if (busy) {
      log::warn(kDataWipeLogTarget,
                "Truncating the write-ahead log after the data wipe failed: another connection is using it");
    }
  } catch (const CommandError& e) {
    log::warn(kDataWipeLogTarget, "Truncating the write-ahead log after the data wipe failed: {}", e.display());
  }
}

}  // namespace

std::vector<std::string> select_wipe_tables(std::span<const SchemaTable> tables) {
  std::vector<std::string_view> virtual_tables;
  for (const SchemaTable& t : tables) {
    if (is_virtual_table(t)) virtual_tables.push_back(t.name);
  }
  const auto is_shadow = [&](const SchemaTable& t) {
    if (is_virtual_table(t)) return false;
    return std::any_of(virtual_tables.begin(), virtual_tables.end(), [&](std::string_view v) {
      return t.name.size() > v.size() && t.name.starts_with(v) && t.name[v.size()] == '_';
    });
  };
  std::vector<std::string> selected;
  for (const SchemaTable& t : tables) {
    if (t.name.starts_with("sqlite_") || t.name == "schema_migrations" || is_shadow(t)) continue;
    selected.push_back(t.name);
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const std::string& a, const std::string& b) { return wipe_rank(a) < wipe_rank(b); });
  return selected;
}

std::optional<CommandError> wipe_all_tables_reporting_cleanup(sql::Connection& conn,
                                                              const std::filesystem::path& data_dir) {
  const std::vector<SchemaTable> schema = list_schema_tables(conn);
  empty_tables(conn, select_wipe_tables(schema));
  try {
    finish_data_wipe(conn, data_dir);
  } catch (const CommandError& e) {
    return rewrap_app_error(error_code::data_wipe_incomplete, kWipeIncompleteContext, e);
  }
  return std::nullopt;
}

void wipe_all_tables(sql::Connection& conn, const std::filesystem::path& data_dir) {
  if (auto incomplete = wipe_all_tables_reporting_cleanup(conn, data_dir)) throw *std::move(incomplete);
}

void finish_data_wipe(sql::Connection& conn, const std::filesystem::path& data_dir) {
  conn.exec("VACUUM;");
  truncate_wal(conn);

  // remove_all and remove do not follow a link named "blobs" or "secret.key", and a missing path is no
  // error.
  std::error_code ec;
  std::filesystem::remove_all(data_dir / "blobs", ec);
  if (ec) throw io_error_with_context("removing blobs", ec);
  std::filesystem::remove(data_dir / "secret.key", ec);
  if (ec) throw io_error_with_context("removing secret key", ec);

  sql::in_deferred_transaction(conn, [&] {
    conn.exec("DELETE FROM app_kv WHERE key='quire-mark-wipe-pending'");
    // The row the source-clock trigger on app_kv made while the markers were written and removed.
    conn.exec("DELETE FROM context_bundle_source_clock");
  });
}

}  // namespace qm::db