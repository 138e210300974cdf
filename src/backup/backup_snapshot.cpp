#include "backup/backup_snapshot.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "backup/backup_archive.h"
#include "backup/data_rules.h"
#include "backup/file_capture.h"
#include "backup/opened_backup.h"
#include "blobs/blob_key.h"
#include "blobs/blob_queries.h"
#include "core/transaction.h"
#include "core/command_error.h"
#include "core/directory_listing.h"
#include "core/file_system.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "json/encode.h"
#include "plugins/plugin_update_journal.h"
#include "reading/reading_backup_closure.h"
#include "secrets/secret_queries.h"
#include "secrets/secret_rows.h"

namespace qm::backup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPluginsPrefix = "plugins/";
constexpr std::string_view kBundledPluginsPrefix = "bundled-plugins/";

std::int64_t query_highest_migration(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT max(version) FROM schema_migrations");
  // An empty table answers NULL, which the integer read refuses as the database error it is.
  return db::query_row(st, {}, [](const db::Row& row) { return row.integer(0); });
}

// Steps 3 to 5: what must hold before anything is written. They also start the read transaction.
void check_capture_preconditions(sql::Connection& conn) {
  reading::ensure_no_pending_reading_sessions(conn);
  if (query_highest_migration(conn) != kSnapshotSchemaVersion) {
    throw CommandError::backup_incomplete("unsupported source database schema");
  }
  if (const std::vector<plugins::PluginUpdateJournalEntry> updates = plugins::list_plugin_update_ids(conn);
      !updates.empty()) {
    // Named by the plugin the first unfinished update is for, which the user can finish or roll back.
    throw naming_item(CommandError::plugin_recovery_required("plugin update must finish before full backup"),
                      updates.front().plugin_id);
  }
}

// Step 8: the online page copy of the live "main" into the snapshot's, one progress record per step.
void copy_database_pages(sql::Connection& snapshot, sql::Connection& live, const BackupTaskGuard& task,
                         const ProgressSink& progress) {
  sql::OnlineBackup copy(snapshot, "main", live, "main");
  for (;;) {
    const int rc = copy.step(kSnapshotPagesPerStep);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) throw CommandError::db_locked("backup snapshot is locked");
    if (rc != SQLITE_OK && rc != SQLITE_DONE) throw sql::engine_error(snapshot.handle(), rc);
    report_capture_progress(task, progress, CaptureDatabase{copy.remaining(), copy.page_count()});
    if (rc == SQLITE_DONE) break;
  }
  const int rc = copy.finish();
  if (rc != SQLITE_OK) throw sql::engine_error(snapshot.handle(), rc);
}

// Step 14: every live registered blob, copied from its one valid location and checked against its row;
// each refusal names the key. A blob that this device has not downloaded yet (no location) is refused
// too: a full backup carries every file.
void capture_registered_blobs(FileCapture& capture, sql::Connection& snapshot) {
  blobs::for_each_live_blob_row(snapshot, [&capture](const blobs::LiveBlobRow& row) {
    const std::string path = blobs::blob_storage_uri(blobs::percent_encode_blob_key(row.key));
    if (!row.storage_uri || *row.storage_uri != path || (row.byte_size && *row.byte_size < 0)) {
      throw naming_item(CommandError::backup_incomplete("registered blob is unavailable or has an invalid path/size"),
                        row.key);
    }
    std::optional<std::uint64_t> expected_size;
    if (row.byte_size) expected_size = static_cast<std::uint64_t>(*row.byte_size);
    std::optional<std::string_view> expected_digest;
    if (row.sha256) expected_digest = *row.sha256;
    capture_backup_member(capture, path, false, expected_size, expected_digest, row.key);
  });
}

// Step 16: the key file, when there is one, is captured; that it opens every stored secret as captured is
// one of the data rules the snapshot is judged by below (without the judging, it is proved here).
void capture_credentials(FileCapture& capture, sql::Connection& snapshot, const fs::path& data_dir,
                         const fs::path& stage_dir, SnapshotJudging judging) {
  const std::int64_t stored = secrets::query_secret_row_count(snapshot);
  if (!capture_key_file_if_present(capture, data_dir)) {
    if (stored > 0) {
      throw CommandError::secrets_unavailable("backup cannot preserve credentials without their existing key");
    }
    return;
  }
  if (judging == SnapshotJudging::none) secrets::open_every_stored_secret(snapshot, stage_dir, {});
}

// How the export reads its snapshot by the open's data rules: each refusal "backup/incomplete" (unless it
// has a code of its own) and naming its item; the cancel flag checked before every row.
DataRuleReading export_reading(const BackupTaskControl& cancel, const std::atomic<bool>* stop = nullptr) {
  return DataRuleReading{error_code::backup_incomplete, true, [cancel, stop] {
                           if ((stop && stop->load(std::memory_order_relaxed)) ||
                               (cancel && cancel->load(std::memory_order_relaxed))) {
                             throw backup_task_cancelled();
                           }
                         }};
}

// The events' rules over the staged database, on a connection and a thread of their own, from the moment
// the database is whole: they read every row of the largest table, which the snapshot's own checks and the
// copying of the files then hide. finish() waits for them; a refusal found while the files are still
// being copied ends the copying at its next checkpoint (rethrow_if_failed). Destroyed unfinished (the
// capture failed), the check stops at its next row and is waited for, before the stage with its database
// goes.
class StagedEventCheck {
 public:
  StagedEventCheck(fs::path database, BackupTaskControl cancel)
      : thread_([this, database = std::move(database), cancel = std::move(cancel)] { run(database, cancel); }) {}
  ~StagedEventCheck() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }
  StagedEventCheck(const StagedEventCheck&) = delete;
  StagedEventCheck& operator=(const StagedEventCheck&) = delete;

  // The number of events, or the check's refusal.
  std::uint64_t finish() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return events_;
  }

  // The check's refusal once it has one; nothing while it runs or after it passed.
  void rethrow_if_failed() {
    if (failed_.load(std::memory_order_acquire)) finish();
  }

 private:
  void run(const fs::path& database, const BackupTaskControl& cancel) {
    try {
      sql::Connection conn = sql::Connection::open(database.string(), SQLITE_OPEN_READONLY);
      conn.exec("BEGIN");
      events_ = check_backup_events(conn, export_reading(cancel, &stop_));
      conn.exec("COMMIT");
    } catch (...) {
      error_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  std::uint64_t events_ = 0;
  std::thread thread_;  // last, so that it starts once the rest is in place
};

// The archive the open will read: the manifest's checks as the writer makes them, then the data rules
// the open's preflight reads it by, over the snapshot and the stage's members, each refusal naming its
// item. Only a snapshot that the open accepts goes on to be written.
void check_snapshot_opens(sql::Connection& snapshot, const BackupManifest& manifest, const fs::path& stage_dir,
                          const BackupTaskGuard& task, StagedEventCheck& events) {
  check_export_manifest(manifest);
  events.finish();
  check_backup_data_but_events(snapshot, {manifest.files, stage_dir}, export_reading(task.control()));
}

// Step 21: "manifest.json" as a new file, flushed before it is closed.
void write_stage_manifest(const fs::path& stage_dir, const std::string& text, FileSystem& disk) {
  const fs::path path = stage_dir / kBackupManifestMember;
  UniqueFd fd;
  if (const std::error_code ec =
          disk.open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, fd)) {
    throw map_io_error(ec);
  }
  if (const std::error_code ec =
          disk.write(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    throw map_io_error(ec);
  }
  if (const std::error_code ec = disk.fsync(fd.get())) throw map_io_error(ec);
}

// Steps 6 to 21, inside the read transaction the preconditions started.
std::unique_ptr<BackupSnapshot> capture_into_stage(sql::Connection& conn, const fs::path& data_dir,
                                                   const BackupStaging& staging, const BundledProgramSource& programs,
                                                   const BackupTaskGuard& task, const ProgressSink& progress,
                                                   SnapshotJudging judging) {
  BackupStage stage = create_backup_stage(staging);
  const fs::path& stage_dir = stage.directory();
  BackupManifest manifest;
  {
    sql::Connection snapshot =
        sql::Connection::open((stage_dir / kBackupDatabaseMember).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    copy_database_pages(snapshot, conn, task, progress);
    db::query_set_journal_mode_delete(snapshot);
    // The database is whole: its events are judged from here on, beside everything that follows.
    std::optional<StagedEventCheck> events;
    if (judging == SnapshotJudging::by_the_opens_rules) {
      events.emplace(stage_dir / kBackupDatabaseMember, task.control());
    }
    if (db::query_snapshot_quick_check(snapshot) != "ok") {
      throw CommandError::backup_incomplete("database integrity check failed");
    }
    manifest.tables = list_user_tables(snapshot);

    const Checkpoint verifying = [&] { report_capture_progress(task, progress, CaptureVerifyingPrograms{}); };
    const std::vector<CapturedFile> first_listing = list_program_trees(data_dir, programs, verifying);

    FileCapture capture;
    capture.source_root = data_dir;
    capture.destination_root = stage_dir;
    capture.program_source = programs;
    capture.copy = true;
    capture.for_export = true;
    capture.file_system = &staging.file_system();
    capture.checkpoint = [&task, &progress, &capture, &events] {
      report_capture_progress(task, progress, CaptureFiles{capture.captured_bytes});
      if (events) events->rethrow_if_failed();
    };
    capture_backup_member(capture, std::string(kBackupDatabaseMember), true, std::nullopt, std::nullopt);
    capture_registered_blobs(capture, snapshot);
    capture_installed_plugins(capture, "plugins");
    capture_installed_plugins(capture, "bundled-plugins");
    capture_credentials(capture, snapshot, data_dir, stage_dir, judging);
    manifest.files = collect_captured_files(capture);

    const std::vector<CapturedFile> second_listing = list_program_trees(data_dir, programs, verifying);
    if (filter_plugin_members(manifest.files) != first_listing || second_listing != first_listing) {
      throw CommandError::backup_changed("runtime programs changed during backup capture");
    }
    manifest.format = 2;
    manifest.schema_version = kSnapshotSchemaVersion;
    for (const std::string_view name : kExcludedFromBackup) manifest.excluded.emplace_back(name);
    if (events) check_snapshot_opens(snapshot, manifest, stage_dir, task, *events);
  }

  conn.exec("COMMIT");
  write_stage_manifest(stage_dir, serialize_backup_manifest(manifest), staging.file_system());
  return std::make_unique<BackupSnapshot>(std::move(stage), std::move(manifest));
}

}  // namespace

std::unique_ptr<BackupSnapshot> capture_backup_snapshot(sql::Connection& conn, const fs::path& data_dir,
                                                        const BackupStaging& staging,
                                                        const BundledProgramSource& programs,
                                                        const BackupTaskGuard& task, const ProgressSink& progress,
                                                        SnapshotJudging judging) {
  report_capture_progress(task, progress, CapturePreparing{});
  conn.exec("BEGIN DEFERRED");
  try {
    check_capture_preconditions(conn);
    return capture_into_stage(conn, data_dir, staging, programs, task, progress, judging);
  } catch (...) {
    // The first error is the one answered; a failed rollback changes nothing the capture wrote.
    sql::rollback_if_open(conn);
    throw;
  }
}

std::vector<CapturedFile> list_program_trees(const fs::path& data_dir, const BundledProgramSource& programs,
                                             const Checkpoint& checkpoint) {
  FileCapture listing;
  listing.source_root = data_dir;
  listing.destination_root = data_dir;
  listing.checkpoint = checkpoint;
  listing.program_source = programs;
  listing.for_export = true;
  capture_installed_plugins(listing, "plugins");
  capture_installed_plugins(listing, "bundled-plugins");
  return collect_captured_files(listing);
}

std::map<std::string, std::uint64_t> list_user_tables(sql::Connection& conn) {
  std::map<std::string, std::uint64_t> tables;
  for (auto& [name, count] : db::query_table_row_counts(conn)) tables.emplace(std::move(name), count);
  return tables;
}

std::vector<CapturedFile> filter_plugin_members(const std::vector<CapturedFile>& files) {
  std::vector<CapturedFile> programs;
  for (const CapturedFile& file : files) {
    if (file.path.starts_with(kPluginsPrefix) || file.path.starts_with(kBundledPluginsPrefix)) programs.push_back(file);
  }
  return programs;
}

std::string serialize_backup_manifest(const BackupManifest& manifest) { return json::encode_json_text(manifest); }

}  // namespace qm::backup
