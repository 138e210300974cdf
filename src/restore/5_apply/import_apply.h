// The apply of a reviewed restore ("backup_import_apply"): the planned task is taken out once and for
// all, and the programs, blob files, credentials, managed files, chosen rows with the backup's events and
// restore facts, blob registrations, plugin data and private settings of the restore land together or
// not at all. Every database write happens in one "BEGIN IMMEDIATE" transaction on the live connection;
// every file write goes through the full-restore journal (full_restore_journal.h), whose marker is the
// transaction's last write, so a failure puts the previous files back and a crash is finished or undone
// at the next start. A COMMIT that SQLite refuses with the transaction still open (a deferred foreign
// key) committed nothing and is undone as any other failure; one that fails while it commits is no
// failure to undo: it may stand once the database is opened again, so the journal waits for the next
// start, which decides from the marker. The COMMIT is made durable (sql::DurableCommits, set before the
// transaction and dropped after the journal's cleanup, both outside any transaction), because the
// cleanup deletes the copies the recovery would otherwise need.
//
// Runs on the command's blocking-pool thread with `Db` locked for the whole call (the live connection is
// that of `Db`); the planned restore's connections are used by this thread only. A cancel raised while
// it runs is seen at the next checkpoint and rolls everything back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/backup_progress.h"
#include "backup/backup_tasks.h"
#include "core/file_system.h"
#include "core/sqlite.h"
#include "json/record.h"
#include "restore/base/requests.h"

namespace qm::restore {

// What an applied restore changed.
struct RestoreSummary {
  std::string restore_id;           // the restore facts' id
  std::uint64_t domain_rows = 0;    // rows the restore facts wrote
  std::uint64_t files = 0;          // file operations handed to the journal, "secret.key" included
  std::uint64_t plugins = 0;        // plugins of the program selection
  std::uint64_t credentials = 0;    // private secret entries written or removed
  bool cleanup_pending = false;     // the journal's cleanup after the COMMIT failed and waits for the next start
  friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;
};

// Applies the reviewed restore of the planned task `task`, reporting "restoring" on `progress` (at most
// once per 150 ms). The task is released on every path once checked out.
// Throws the checkout's errors, "backup/changed" "Backup task is no longer available" (a planned task
// that holds no plan), the error of the recovery of an earlier interrupted restore, "backup/changed"
// "target database changed after event merge planning" and "target managed files changed after restore
// planning", "backup/cancelled" "Backup task cancelled", every neighbour's error unchanged after the
// rollback, and "backup/recovery-required" "Backup file rollback must finish before normal app writes
// resume" when the files could not be put back (the write gate is then closed until a journal run
// succeeds) or when the COMMIT failed (the gate is then closed until the next start). Every file call goes through `fs`.
RestoreSummary apply_backup_restore(backup::BackupTaskRef task, sql::Connection& live,
                                    const std::filesystem::path& data_dir, const RestoreRequest& request,
                                    const backup::ProgressSink& progress, FileSystem& fs = posix_file_system());

}  // namespace qm::restore
