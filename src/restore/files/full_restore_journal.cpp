#include "restore/files/full_restore_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "core/transaction.h"
#include "core/log.h"
#include "core/unicode_case.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "db/write_gate.h"
#include "json/decode_error.h"
#include "restore/files/crash_points.h"

namespace qm::restore {
namespace {

namespace fsys = std::filesystem;

[[noreturn]] void fail_journal(std::string message) { throw CommandError::backup_incomplete(std::move(message)); }

// The names in a folder, sorted so that every run settles the journals in the same order.
std::vector<std::string> journal_dir_names(const fsys::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw map_io_error(ec);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` inside the folder `parent_fd` (the folder at `path`) with everything below it, links
// removed as names and never followed, then flushes the parent. The files of a folder are removed
// together (remove_restore_names): a journal may hold 200,000 of them.
void remove_journal_tree_at(int parent_fd, const fsys::path& path, const std::string& name, FileSystem& fs) {
  {
    UniqueFd dir = open_restore_dir(path, fs);
    std::vector<std::string> files;
    for (const std::string& child : journal_dir_names(path)) {
      struct stat st {};
      if (auto ec = restore_lstat(path / child, st)) {
        if (ec.value() == ENOENT) continue;
        throw map_io_error(ec);
      }
      if (S_ISDIR(st.st_mode)) {
        remove_journal_tree_at(dir.get(), path / child, child, fs);
      } else {
        files.push_back(child);
      }
    }
    if (auto ec = remove_restore_names(dir.get(), files, fs)) throw map_io_error(ec);
  }
  if (auto ec = fs.remove_directory(parent_fd, name.c_str()); ec && ec.value() != ENOENT) throw map_io_error(ec);
  if (auto ec = fs.sync_directory(parent_fd)) throw map_io_error(ec);
}

void remove_journal_tree(const fsys::path& root, const std::string& name, FileSystem& fs) {
  UniqueFd root_fd = open_restore_dir(root, fs);
  remove_journal_tree_at(root_fd.get(), root / name, name, fs);
}

bool app_kv_present(sql::Connection& conn) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_schema WHERE type='table' AND name='app_kv'");
  return st.step();
}

// Deletes the marker when there is one. Without one nothing is written: even a DELETE that matches no
// row runs the AUTOINCREMENT bookkeeping of the app_kv triggers' tables and so changes the database.
void delete_restore_marker(sql::Connection& conn, std::string_view journal_id) {
  if (!read_restore_kv_value(conn, restore_accepted_key(journal_id))) return;
  auto st = conn.prepare("DELETE FROM app_kv WHERE key=?1");
  st.bind(1, restore_accepted_key(journal_id));
  st.run();
}

std::string read_journal_manifest(const fsys::path& path, FileSystem& fs) {
  const auto check_size = [](std::uint64_t bytes) {
    if (bytes > kMaxRestoreManifestBytes) fail_journal("Restore recovery manifest exceeds limit");
  };
  struct stat st {};
  if (auto ec = restore_lstat(path, st)) throw map_io_error(ec);
  check_size(static_cast<std::uint64_t>(st.st_size));
  UniqueFd fd;
  if (auto ec = fs.open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW, 0, fd)) throw map_io_error(ec);
  // One byte beyond the limit, so a file that grew since the check is still refused.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  if (auto ec = fs.read(fd.get(), {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, got)) throw map_io_error(ec);
  check_size(got);
  text.resize(got);
  return text;
}

// Steps 5 and 6 of a ready journal: the manifest read, decoded and checked whole before any file is
// touched.
PreparedRestoreFiles load_ready_journal(const fsys::path& data_dir, const fsys::path& journal_dir,
                                        const std::string& id, FileSystem& fs) {
  RestoreFileManifest manifest;
  const std::string text = read_journal_manifest(journal_dir / kRestoreReadyName, fs);
  try {
    manifest = decode_entries_manifest_json(text);
  } catch (const json::DecodeError& e) {
    fail_journal(e.text());
  }
  if (manifest.version != kRestoreFileManifestVersion || manifest.id != id || manifest.entries.size() > kMaxRestoreFiles) {
    fail_journal("Invalid restore recovery manifest");
  }
  std::set<std::string> destinations;
  for (const Entry& entry : manifest.entries) {
    check_restore_file_path(entry.path);
    if (entry.path == kRestoreSecretKeyPath &&
        (entry.before.has_value() || !entry.after.has_value() || entry.after->bytes != kRestoredCredentialKeyBytes)) {
      fail_journal("Invalid credential key recovery operation");
    }
    if (!destinations.insert(unicode_lower(entry.path)).second) fail_journal("Duplicate recovery destination");
  }
  return {data_dir, journal_dir, id, std::move(manifest.entries)};
}

// The journal ids of the markers in app_kv.
std::vector<std::string> marked_journal_ids(sql::Connection& conn) {
  std::vector<std::string> ids;
  if (!app_kv_present(conn)) return ids;
  // Every key of the prefix sorts after the prefix and before the prefix with its last character, ':',
  // raised by one.
  std::string end(kRestoreAcceptedKeyPrefix);
  end.back() = static_cast<char>(end.back() + 1);
  auto st = conn.prepare("SELECT key FROM app_kv WHERE key>?1 AND key<?2");
  st.bind(1, kRestoreAcceptedKeyPrefix);
  st.bind(2, end);
  while (st.step()) ids.emplace_back(st.column_text(0).substr(kRestoreAcceptedKeyPrefix.size()));
  return ids;
}

// Everything of the recovery that runs inside its transaction; returns the retired folders to remove
// once the transaction has committed.
std::vector<std::string> settle_journal_root(sql::Connection& conn, const fsys::path& data_dir, FileSystem& fs) {
  const fsys::path root = restore_journal_root(data_dir);
  std::vector<std::string> retired;
  std::set<std::string> listed;  // the ids of the journals and retired journals found in the root
  for (const std::string& name : journal_dir_names(root)) {
    listed.insert(name.starts_with(kRetiredJournalPrefix) ? name.substr(kRetiredJournalPrefix.size()) : name);
    struct stat st {};
    if (auto ec = restore_lstat(root / name, st)) throw map_io_error(ec);
    if (!S_ISDIR(st.st_mode)) fail_journal("Unknown file in restore journal root");
    if (name.starts_with(kRetiredJournalPrefix)) {
      const std::string id = name.substr(kRetiredJournalPrefix.size());
      if (!parse_uuid(id)) fail_journal("Unknown retired restore journal");
      delete_restore_marker(conn, id);
      retired.push_back(name);
      continue;
    }
    if (!parse_uuid(name)) fail_journal("Unknown restore journal identity");
    const fsys::path journal_dir = root / name;
    if (!probe_restore_path(journal_dir / kRestoreReadyName)) {
      // Never completed: no destination was touched and no marker can exist.
      remove_journal_tree(root, name, fs);
      continue;
    }
    const PreparedRestoreFiles journal = load_ready_journal(data_dir, journal_dir, name, fs);
    // What an interrupted install or roll back left beside a destination goes first, whichever way the
    // journal ends, and durably before the journal does.
    remove_journal_temporaries(journal, fs);
    const auto marker = read_recovery_kv_value(conn, restore_accepted_key(name));
    if (!marker) {
      roll_back_restore_files(journal, fs);
    } else if (*marker != "true") {
      fail_journal("Invalid restore commit marker");
    }
    retire_restore_journal(journal, conn, fs);
    retired.push_back(std::string(kRetiredJournalPrefix) + name);
  }
  // A marker whose journal is gone settles nothing any more (an earlier run's removal of it did not
  // survive a power cut): it goes too.
  for (const std::string& id : marked_journal_ids(conn)) {
    if (!listed.contains(id)) delete_restore_marker(conn, id);
  }
  return retired;
}

}  // namespace

std::string restore_accepted_key(std::string_view journal_id) {
  return std::string(kRestoreAcceptedKeyPrefix) + std::string(journal_id);
}

std::optional<std::string> read_restore_kv_value(sql::Connection& conn, std::string_view key) {
  if (!app_kv_present(conn)) return std::nullopt;
  auto st = conn.prepare("SELECT value_json FROM app_kv WHERE key=?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return std::string(st.column_text(0));
}

void set_kv_flag(const PreparedRestoreFiles& prepared, sql::Connection& conn) {
  auto st = conn.prepare(
      "INSERT INTO app_kv(key,value_json,updated_at) VALUES (?1,'true',strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
  st.bind(1, restore_accepted_key(prepared.journal_id));
  st.run();
}

fsys::path retire_restore_journal(const PreparedRestoreFiles& journal, sql::Connection& conn, FileSystem& fs) {
  const fsys::path root = journal.journal_dir.parent_path();
  const std::string retired = std::string(kRetiredJournalPrefix) + journal.journal_id;
  {
    UniqueFd root_fd = open_restore_dir(root, fs);
    reach_restore_crash_point("before retire rename");
    if (auto ec = fs.rename(root_fd.get(), journal.journal_id.c_str(), root_fd.get(), retired.c_str())) {
      throw map_io_error(ec);
    }
    if (auto ec = fs.sync_directory(root_fd.get())) throw map_io_error(ec);
    reach_restore_crash_point("after retire rename");
  }
  delete_restore_marker(conn, journal.journal_id);
  reach_restore_crash_point("after marker delete");
  return root / retired;
}

namespace {
void settle_restore_journals(sql::Connection& conn, const fsys::path& data_dir, FileSystem& fs) {
  const fsys::path root = restore_journal_root(data_dir);
  struct stat st {};
  if (auto ec = restore_lstat(root, st)) {
    if (ec.value() == ENOENT) return;
    throw map_io_error(ec);
  }
  if (!S_ISDIR(st.st_mode)) fail_journal("Invalid restore journal root");

  // The COMMIT below deletes the markers of the journals whose folders go right after it: it must be on
  // disk before the first of them goes, or a power cut could leave a marker without its journal.
  const sql::DurableCommits durable(conn);
  const std::vector<std::string> retired = sql::in_immediate_transaction(conn, [&] {
    std::vector<std::string> names = settle_journal_root(conn, data_dir, fs);
    reach_restore_crash_point("before recovery commit");  // the work is done, the COMMIT not yet
    return names;
  });
  reach_restore_crash_point("after recovery commit");

  // Only now are the markers gone for good (the COMMIT was flushed), so a folder removed here can never
  // leave a marker behind.
  for (const std::string& name : retired) {
    reach_restore_crash_point("before directory removal");
    try {
      remove_journal_tree(root, name, fs);
    } catch (const CommandError& e) {
      log::warn(kRestoreFilesLogTarget, "Restored file baseline cleanup deferred: {}", e.display());
    }
    reach_restore_crash_point("after directory removal");
  }
}

// The line of an apply that failed with its files not yet put back; `pending` says why.
void log_pending_file_recovery(const CommandError& failure, const CommandError& pending) {
  log::error(kRestoreApplyLogTarget, "Backup restore failed: {}; file recovery pending: {}", failure.display(),
             pending.display());
}
}  // namespace

void run_full_restore_journal(sql::Connection& conn, const fsys::path& data_dir, FileSystem& fs) {
  // The recovery writes its own rows past a closed write gate; once it has run, files and database agree
  // again and the gate stays open. When it fails, the gate is as it was.
  db::with_write_gate_lifted(conn, [&] { settle_restore_journals(conn, data_dir, fs); });
}

CommandError settle_failed_full_restore(sql::Connection& conn, const fsys::path& data_dir, const CommandError& failure,
                                        FileSystem& fs) {
  // A failed ROLLBACK still ends the transaction; the recovery below reports what is left.
  sql::rollback_if_open(conn);
  try {
    run_full_restore_journal(conn, data_dir, fs);
    return failure;
  } catch (const CommandError& recovery) {
    log_pending_file_recovery(failure, recovery);
    // Restored files may now lie over a database without the restore: nothing writes either until a
    // journal run has put the files back.
    db::close_write_gate(conn);
    return db::recovery_required_error();
  }
}

namespace {
// A COMMIT whose outcome this connection cannot know (settle_full_restore_failure).
CommandError settle_uncertain_full_restore_commit(sql::Connection& conn, const CommandError& failure) {
  const CommandError answer = db::recovery_required_error();
  log_pending_file_recovery(failure, answer);
  db::close_write_gate_until_reopen(conn);
  return answer;
}
}  // namespace

CommandError settle_full_restore_failure(sql::Connection& conn, const fsys::path& data_dir, const CommandError& failure,
                                         bool commit_sent, FileSystem& fs) {
  // SQLite keeps the transaction open after a COMMIT it refused before committing anything (a deferred
  // foreign key, a busy database); it ends the transaction itself only after a failure whose outcome it
  // cannot take back (an I/O error while the commit was being written).
  if (commit_sent && !conn.in_transaction()) return settle_uncertain_full_restore_commit(conn, failure);
  return settle_failed_full_restore(conn, data_dir, failure, fs);
}

}  // namespace qm::restore
