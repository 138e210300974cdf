// A test driver of the full restore's apply protocol over the restore's file library, for the tests
// that interrupt, fault and trace it: durable commits (sql::DurableCommits), a journal run, "BEGIN
// IMMEDIATE", prepare, the caller's database change, place, the marker, "COMMIT", the journal run after
// it and the connection's own durability again, with the apply's failure path (settle_full_restore_failure). The points
// between the protocol's own steps are named through the restore's crash hook like the library's.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/command_error.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "core/transaction.h"
#include "db/database.h"
#include "restore/files/full_restore_journal.h"
#include "restore/files/crash_points.h"
#include "restore/files/file_restore.h"
#include "core/sha256.h"
#include "support/temp_dir.h"

namespace qm::testing_support {

struct FullRestoreRun {
  bool cleanup_pending = false;  // the journal run after the commit failed
};

// The database of a data directory on a connection of its own, with the open's settings but none of its
// other steps (the schema is already there), so that a forked child or a recovery under test touches
// nothing else.
inline sql::Connection open_restore_test_connection(const std::filesystem::path& data_dir) {
  auto conn = sql::Connection::open((data_dir / db::kDatabaseFileName).string(),
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  db::apply_connection_pragmas(conn);
  return conn;
}

// Throws the error the apply would answer.
inline FullRestoreRun run_full_restore_protocol(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                const std::vector<restore::RestoreFileOperation>& operations,
                                                const std::function<void(sql::Connection&)>& rows,
                                                FileSystem& fs = posix_file_system(),
                                                const backup::Checkpoint& checkpoint = {}) {
  using restore::reach_restore_crash_point;
  std::optional<sql::DurableCommits> durable(std::in_place, conn);
  reach_restore_crash_point("after synchronous full");
  FullRestoreRun run;
  bool commit_sent = false;
  try {
    restore::run_full_restore_journal(conn, data_dir, fs);
    conn.exec("BEGIN IMMEDIATE");
    reach_restore_crash_point("after begin");
    const restore::PreparedRestoreFiles prepared =
        restore::prepare_restore_files(conn, data_dir, operations, checkpoint, fs);
    if (rows) rows(conn);
    reach_restore_crash_point("after rows");
    restore::place_restore_files(prepared, checkpoint, fs);
    reach_restore_crash_point("before marker");
    restore::set_kv_flag(prepared, conn);
    reach_restore_crash_point("after marker");
    commit_sent = true;
    conn.exec("COMMIT");
    reach_restore_crash_point("after commit");
  } catch (const CommandError& failure) {
    throw restore::settle_full_restore_failure(conn, data_dir, failure, commit_sent, fs);
  }
  try {
    restore::run_full_restore_journal(conn, data_dir, fs);
  } catch (const CommandError& e) {
    log::warn(restore::kRestoreApplyLogTarget, "Committed backup restore cleanup deferred: {}", e.display());
    run.cleanup_pending = true;
  }
  reach_restore_crash_point("after journal run");
  durable.reset();
  reach_restore_crash_point("after synchronous normal");
  return run;
}

// The digest of a content.
inline restore::FileDigest restore_digest_of(std::string_view content) { return {content.size(), sha256_hex(content)}; }

inline void write_restore_test_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::optional<std::string> read_restore_test_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file of the data directory outside the database and the journal, relative path -> content.
inline std::map<std::string, std::string> managed_test_files(const std::filesystem::path& data_dir) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(data_dir); it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto rel = std::filesystem::relative(it->path(), data_dir).generic_string();
    if (rel.starts_with(db::kFullRestoreJournalDir) || rel.starts_with(db::kDatabaseFileName)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && !it->is_symlink()) out[rel] = *read_restore_test_file(it->path());
  }
  return out;
}

// The temporary files (".tmp" and six letters or digits) anywhere in the data directory outside the
// journal, by relative path.
inline std::vector<std::string> restore_temporaries_in(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(data_dir); it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && name == db::kFullRestoreJournalDir) {
      it.disable_recursion_pending();
      continue;
    }
    if (is_temp_name(name)) out.push_back(std::filesystem::relative(it->path(), data_dir).generic_string());
  }
  return out;
}

// The names in the journal root ("full-restore-v1"), or none when there is no root.
inline std::optional<std::vector<std::string>> restore_journal_names(const std::filesystem::path& data_dir) {
  const auto root = data_dir / db::kFullRestoreJournalDir;
  const auto status = std::filesystem::symlink_status(root);
  if (!std::filesystem::exists(status)) return std::nullopt;
  if (!std::filesystem::is_directory(status)) return std::vector<std::string>{"(not a folder)"};
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// No journal: no root, or an empty one.
inline bool no_restore_journal_left(const std::filesystem::path& data_dir) {
  const auto names = restore_journal_names(data_dir);
  return !names || names->empty();
}

// A data directory with a migrated database (closed again), a folder for staged backup members beside
// it, and helpers to describe the operations of a restore.
struct RestoreFilesFixture {
  TempDir tmp;
  std::filesystem::path data = tmp.path() / "data";
  std::filesystem::path staged = tmp.path() / "staged";

  RestoreFilesFixture() : RestoreFilesFixture(std::filesystem::path()) {}
  // The data directory at `data_dir` (a folder of another file system) instead of inside `tmp`.
  explicit RestoreFilesFixture(const std::filesystem::path& data_dir) {
    if (!data_dir.empty()) data = data_dir;
    { db::OpenedDatabase opened = db::open_database(data); }
    std::filesystem::create_directories(staged);
  }
  // A file of the data directory.
  void put(std::string_view rel, std::string_view content) const { write_restore_test_file(data / rel, content); }
  std::optional<std::string> get(std::string_view rel) const { return read_restore_test_file(data / rel); }
  // An operation that replaces (or creates, when `before` is absent) `rel` with `after`.
  restore::RestoreFileOperation stage(std::string_view rel, std::optional<std::string_view> before,
                                      std::string_view after) const {
    const auto source = staged / std::to_string(std::hash<std::string_view>{}(rel));
    write_restore_test_file(source, after);
    restore::RestoreFileOperation op{std::string(rel), std::nullopt, restore::StagedRestoreFile{source, restore_digest_of(after)}};
    if (before) op.before = restore_digest_of(*before);
    return op;
  }
  // An operation that removes `rel`, whose content is `before`.
  static restore::RestoreFileOperation removal(std::string_view rel, std::optional<std::string_view> before) {
    restore::RestoreFileOperation op{std::string(rel), std::nullopt, std::monostate{}};
    if (before) op.before = restore_digest_of(*before);
    return op;
  }
  static restore::RestoreFileOperation credential_key(std::string key) {
    return {std::string(restore::kRestoreSecretKeyPath), std::nullopt,
            restore::RestoredCredentialKey{std::vector<std::uint8_t>(key.begin(), key.end())}};
  }
};

}  // namespace qm::testing_support
