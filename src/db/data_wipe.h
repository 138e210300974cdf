// The data wipe: erases every user row of the database and the files that belong to it, leaving the
// schema, the installed plugins and the configuration, and a new device identity. The first half empties
// the data tables in one transaction and writes the marker keys; the second half compacts the file,
// removes "blobs" and "secret.key" and clears the native marker. A failed second half leaves the tables
// empty and "quire-mark-wipe-pending" in app_kv, and a later wipe runs both halves again.
//
// Runs on the connection the caller holds under the `Db` lock for the whole wipe (the command body also
// holds the external-open queue's lock around it). Not for use inside a transaction of the caller's.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "db/schema_queries.h"

namespace qm::db {

inline constexpr std::string_view kDataWipeLogTarget = "quire_mark_desktop_lib::storage::schema";

inline constexpr std::string_view kWipePendingKey = "quire-mark-wipe-pending";
// The marker keys of the first half, in the order they are written.
inline constexpr std::array<std::string_view, 4> kWipeMarkerKeys = {
    "quire-mark-migrated-v1",
    "quire-mark-migrated-memories-v1",
    kWipePendingKey,
    "quire-mark-wipe-webview-pending",
};

inline constexpr std::string_view kWipeIncompleteContext = "Local records cleared; cleanup remains pending";

// The tables the first half empties, in delete order: everything but SQLite's own tables,
// "schema_migrations" and the shadow tables of virtual tables (the virtual table itself is emptied),
// sorted stably so that the tables that triggers refill while others are emptied come last.
std::vector<std::string> select_wipe_tables(std::span<const SchemaTable> tables);

// Both halves. First-half failures are thrown as they occur ("internal" "wiping {table}: {error}" for a
// table's DELETE, the mapped database error otherwise) with the database unchanged; a second-half
// failure is thrown as "data/wipe-incomplete" "Local records cleared; cleanup remains pending: {inner}".
void wipe_all_tables(sql::Connection& conn, const std::filesystem::path& data_dir);

// The same, but a second-half failure is returned (already as "data/wipe-incomplete") instead of
// thrown: for callers whose own commit step must still complete once the tables are empty, since the
// first half has committed by then and cannot be undone.
std::optional<CommandError> wipe_all_tables_reporting_cleanup(sql::Connection& conn,
                                                              const std::filesystem::path& data_dir);

// The second half alone (reached through the functions above): VACUUM, the WAL truncated (a failure of
// that is only logged), "blobs" and "secret.key" removed ("removing blobs: …", "removing secret key: …"
// with the file-system code), then the pending marker and the source-clock row deleted.
void finish_data_wipe(sql::Connection& conn, const std::filesystem::path& data_dir);

}  // namespace qm::db