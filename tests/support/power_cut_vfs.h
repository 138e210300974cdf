// The database side of the power-cut double (power_cut_file_system.h): a SQLite VFS over the system's
// default one that keeps the contract SQLite documents for its files — a write is durable once a sync of
// its file has returned, so a write-ahead log commit is durable after the log's sync — and loses the rest
// at a power cut. Its syncs never reach the disk: durability is its model. It can also make the sync of
// a write-ahead log commit fail with SQLITE_IOERR_FSYNC, after the commit's frames were written, as an
// fdatasync that answers EIO would.
//
// A test opens the database through it with power_cut_vfs_uri() and SQLITE_OPEN_URI. The state is the
// process's: the tests that cut the power do it in a forked child, which ends right after the cut.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::testing_support {

inline constexpr std::string_view kPowerCutVfsName = "qm-power-cut";

// The URI that opens `database` through the VFS (registered on first use, never as the default).
std::string power_cut_vfs_uri(const std::filesystem::path& database);
// The database file `database` opened through the VFS, read-write, with the open's connection settings
// (db::apply_connection_pragmas).
sql::Connection open_through_power_cut_vfs(const std::filesystem::path& database);

// Every write made through the VFS since its file's last sync is undone and every such file cut back to
// its length at that sync. From then on no write, truncation, sync or removal reaches a file: the process
// that cut the power is to end.
void power_cut_sqlite_files();
// Called after each sync of a file opened through the VFS, outside its lock.
void set_sqlite_flush_hook(std::function<void()> hook);
// The next sync of a write-ahead log ("-wal") after a commit's last frame was written to it fails with
// SQLITE_IOERR_FSYNC (the frames stay written); the syncs before and after it pass.
void fail_next_wal_commit_sync();
// Whether that failure has happened since it was asked for.
bool wal_sync_failed();

}  // namespace qm::testing_support
