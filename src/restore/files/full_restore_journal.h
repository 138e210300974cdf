// The full-restore journal: how a restore that changes the database and the managed files together ends
// with the old library or the restored one whatever interrupts it. Its files live in "full-restore-v1"
// beside the database (restore/files/file_restore.h writes them); its commit marker is the app_kv row
// "quire-mark-backup-restore-accepted:<journal id>" = true, written inside the restore's own transaction,
// so the marker exists exactly when the restore committed.
//
// The apply's protocol, in this order: durable commits (sql::DurableCommits, "PRAGMA synchronous = FULL",
// so that the COMMIT below is on disk before the journal's copies are deleted), run_full_restore_journal,
// "BEGIN IMMEDIATE", prepare_restore_files, the restore's rows, place_restore_files, set_kv_flag,
// "COMMIT", run_full_restore_journal again (its failure only defers the cleanup), the connection's own
// durability back (both changes outside any transaction, on every path). On any failure:
// settle_full_restore_failure.
//
// The recovery runs at start-up (installed as the open's hook, before the migrations) and around every
// apply, on the thread that owns the connection, which must not be inside a transaction. Failures throw
// CommandError (mostly "backup/incomplete"); a failed recovery leaves the journal and its marker in place
// for the next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.h"
#include "core/file_system.h"
#include "core/sqlite.h"
#include "restore/files/file_restore.h"

namespace qm::restore {

inline constexpr std::string_view kRetiredJournalPrefix = "retired-";
// Log targets: the journal's own, and the apply's.
inline constexpr std::string_view kRestoreFilesLogTarget = "quire_mark_desktop_lib::storage::backup_restore_files";
inline constexpr std::string_view kRestoreApplyLogTarget =
    "quire_mark_desktop_lib::storage::backup_archive::event_plan::rows::files::restore";

// The marker key of a journal.
std::string restore_accepted_key(std::string_view journal_id);

// "SELECT value_json FROM app_kv WHERE key=?1": the stored text, or none. A database without an app_kv
// table (a new one beside a journal) has no marker.
std::optional<std::string> read_restore_kv_value(sql::Connection& conn, std::string_view key);
inline std::optional<std::string> read_recovery_kv_value(sql::Connection& conn, std::string_view key) {
  return read_restore_kv_value(conn, key);
}

// Inserts the journal's marker (a plain insert: an existing row is a database error), inside the open
// transaction of the apply.
void set_kv_flag(const PreparedRestoreFiles& prepared, sql::Connection& conn);

// Settles every journal of the data directory inside one "BEGIN IMMEDIATE" … "COMMIT": an unfinished one
// (no "ready.json") is removed; a ready one is kept as installed when its marker is "true", rolled back
// from its snapshots when there is none, then renamed "retired-<id>" with its marker deleted; a marker
// whose journal is gone is deleted too. The COMMIT is durable (synchronous FULL for it) and the retired
// folders are removed only after it, so a marker never outlives its folder; a failed removal is logged
// and left for the next run. Without "full-restore-v1" it returns at once. A closed write gate
// (db/write_gate.h) is lifted for the run and stays open when it succeeds; a failed run leaves it as it
// was. On a connection whose gate is held until the database is opened again (a restore's COMMIT failed
// on it) the run does nothing and answers "backup/recovery-required".
void run_full_restore_journal(sql::Connection& conn, const std::filesystem::path& data_dir,
                              FileSystem& fs = posix_file_system());

// The journal's retirement, inside the recovery's transaction: renames the journal folder to
// "retired-<id>" (the root flushed after), deletes the marker, and returns the retired folder for removal
// after the COMMIT.
std::filesystem::path retire_restore_journal(const PreparedRestoreFiles& journal, sql::Connection& conn,
                                             FileSystem& fs = posix_file_system());

// The apply's failure path before its commit: "ROLLBACK" when a transaction is open, then
// run_full_restore_journal, which finds no marker and puts every touched file back. Returns the error
// the apply answers: `failure` itself when the files are back, otherwise (logged at error level)
// "backup/recovery-required" "Backup file rollback must finish before normal app writes resume", with
// the connection's write gate closed; the journal then stays for the next start.
CommandError settle_failed_full_restore(sql::Connection& conn, const std::filesystem::path& data_dir,
                                        const CommandError& failure, FileSystem& fs = posix_file_system());

// The apply's failure path, whichever step failed (`commit_sent`: whether the failure is its COMMIT's).
// A COMMIT that SQLite refused with the transaction still open (a deferred foreign key checked there, a
// busy database) committed nothing: it ends as any earlier failure, by settle_failed_full_restore. After
// a COMMIT that failed once SQLite had begun to commit (SQLite then ends the transaction itself) whether
// the restore committed is unknown to this connection: the write-ahead log may hold the commit, which the
// next open of the database would recover, while this connection reads the database without it. Nothing
// is undone then: the journal and the files stay as they are, the write gate is closed until the
// database is opened again (db::close_write_gate_until_reopen), and the answer, logged at error level
// with `failure`, is "backup/recovery-required" "Backup file rollback must finish before normal app
// writes resume". The journal run of the next start decides from the marker it then reads.
CommandError settle_full_restore_failure(sql::Connection& conn, const std::filesystem::path& data_dir,
                                         const CommandError& failure, bool commit_sent,
                                         FileSystem& fs = posix_file_system());

}  // namespace qm::restore
