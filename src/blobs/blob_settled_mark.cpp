#include "blobs/blob_settled_mark.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "blobs/blob_key.h"
#include "blobs/blob_key_rule.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sqlite_commits_on_disk.h"
#include "core/unique_fd.h"
#include "db/database.h"

namespace qm::blobs {

namespace {

// What this run did to a data folder's mark and has not yet made durable.
enum class MarkChange : std::uint8_t { taken, written };

struct MarkChanges {
  std::mutex mu;
  std::map<std::string, MarkChange> by_folder;
  std::atomic<bool> any{false};  // by_folder is not empty: the writers' one load
  std::set<std::string> left;     // folders where this run left a removal to a later start
  std::set<std::string> removed;  // folders whose blob folder lost a file since its last flush here
};

MarkChanges& mark_changes() {
  // Never destroyed: a write may still run on a pool thread while the process ends.
  static MarkChanges* changes = new MarkChanges;
  return *changes;
}

std::string folder_key(const std::filesystem::path& data_dir) {
  std::string key = data_dir.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::filesystem::path mark_path(const std::filesystem::path& data_dir) { return data_dir / kBlobsSettledMarkName; }

}  // namespace

void note_blob_files_left(const std::filesystem::path& data_dir) noexcept {
  try {
    MarkChanges& changes = mark_changes();
    const std::lock_guard hold(changes.mu);
    changes.left.insert(folder_key(data_dir));
  } catch (...) {
    // Out of memory: nothing better to do than what the mark would have done.
  }
}

void note_blob_file_removed(const std::filesystem::path& data_dir) noexcept {
  try {
    MarkChanges& changes = mark_changes();
    const std::lock_guard hold(changes.mu);
    changes.removed.insert(folder_key(data_dir));
  } catch (...) {
    note_blob_files_left(data_dir);
  }
}

bool take_blobs_settled_mark(const std::filesystem::path& data_dir, FileSystem& fs) {
  const std::filesystem::path mark = mark_path(data_dir);
  struct stat info {};
  if (::lstat(mark.c_str(), &info) != 0) return false;
  if (const std::error_code ec = fs.unlink(AT_FDCWD, mark.c_str()); ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(db::kStorageBlobsTarget, "the blob store's settled mark could not be removed: {}", io_error_text(ec));
    return false;
  }
  MarkChanges& changes = mark_changes();
  const std::lock_guard hold(changes.mu);
  changes.by_folder.insert_or_assign(folder_key(data_dir), MarkChange::taken);
  changes.any.store(true, std::memory_order_release);
  return S_ISREG(info.st_mode);
}

void keep_blobs_unsettled(const std::filesystem::path& data_dir, FileSystem& fs) {
  MarkChanges& changes = mark_changes();
  if (!changes.any.load(std::memory_order_acquire)) return;
  const std::lock_guard hold(changes.mu);
  const auto found = changes.by_folder.find(folder_key(data_dir));
  if (found == changes.by_folder.end()) return;
  const std::filesystem::path mark = mark_path(data_dir);
  if (found->second == MarkChange::written) {
    if (const std::error_code ec = fs.unlink(AT_FDCWD, mark.c_str());
        ec && ec != std::errc::no_such_file_or_directory) {
      throw map_io_error(ec);
    }
  }
  sync_directory(data_dir, fs);
  changes.by_folder.erase(found);
  changes.any.store(!changes.by_folder.empty(), std::memory_order_release);
}

bool settle_blob_store_at_exit(sql::Connection& conn, const std::filesystem::path& data_dir, FileSystem& fs) {
  try {
    sql::CommitsOnDisk& commits = conn.commits_on_disk();
    if (!commits.checkpoint() || commits.waiting() > 0 || any_blob_key_claimed(conn)) {
      log::info(db::kStorageBlobsTarget, "blob files left for the next start to settle");
      return false;
    }
    MarkChanges& changes = mark_changes();
    const std::lock_guard hold(changes.mu);
    const std::string folder = folder_key(data_dir);
    if (changes.left.contains(folder)) {
      log::info(db::kStorageBlobsTarget, "blob files this run could not remove left for the next start to settle");
      return false;
    }
    if (changes.removed.contains(folder)) {
      // The removals made durable before the mark can be.
      sync_directory(blob_dir(data_dir), fs);
      changes.removed.erase(folder);
    }
    // Noted first, so that a write after this one removes the mark whatever becomes of the creation.
    changes.by_folder.insert_or_assign(folder, MarkChange::written);
    changes.any.store(true, std::memory_order_release);
    const std::filesystem::path mark = mark_path(data_dir);
    UniqueFd file;
    if (const std::error_code ec =
            fs.open(AT_FDCWD, mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600, file)) {
      throw map_io_error(ec);
    }
    return true;
  } catch (const CommandError& e) {
    log::warn(db::kStorageBlobsTarget, "blob files left for the next start to settle: {}", e.display());
    return false;
  }
}

}  // namespace qm::blobs
