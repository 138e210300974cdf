// FolderFlushes: the one helper that makes a folder's new and removed entries durable. A file that a row
// or a record will name is flushed, renamed into its folder and the folder flushed before the row or the
// record commits; a folder the program makes is flushed into its parent before a file in it is counted on.
// Without the folder's flush a power cut may undo the rename (or the new folder) on a file system that
// keeps no order between a folder's entries and later flushes of other files. Every writer goes through
// this helper rather than flushing folders itself, so that a write flushes each folder it changed once,
// and a batch of writes into one folder flushes it once for all of them.
//
// Folders are told apart by device and inode: two descriptors or paths of one folder are flushed once.
// Calls go through the file-system seam. Not thread-safe: one write owns one collection.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "core/file_system.h"
#include "core/unique_fd.h"

namespace qm {

class FolderFlushes {
 public:
  explicit FolderFlushes(FileSystem& fs = posix_file_system()) : fs_(&fs) {}
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;

  // Remembers the folder open as `dir` (AT_FDCWD: the working folder), whose entries the write changed.
  std::error_code changed(int dir);
  // The same for the folder at `dir`, opened through the seam.
  std::error_code changed(const std::filesystem::path& dir);
  // renameat(2) through the seam, whose failure is the answer; when it succeeds, remembers the folder that
  // took the new name (a failure to open that folder is then the flush's).
  std::error_code rename(int from_dir, const char* from, int to_dir, const char* to);
  // Flushes every remembered folder once, in the order first named, and forgets them all. Every folder
  // is flushed even after a failure; the answer is the first failure, or none.
  std::error_code flush();
  // How many folders wait for the flush.
  std::size_t pending() const { return folders_.size(); }

 private:
  struct Folder {
    dev_t device = 0;
    ino_t inode = 0;
    UniqueFd fd;
  };
  std::error_code remember(UniqueFd fd);

  FileSystem* fs_;
  std::vector<Folder> folders_;
  std::error_code unflushed_;  // a folder that could not be remembered after a rename
};

// One rename whose new name must survive a power cut: the rename, then the flush of the folder that took
// the name (the old name's folder is not flushed: a leftover there is the start-up sweep's). A failed
// rename flushes nothing.
std::error_code rename_durably(FileSystem& fs, int from_dir, const char* from, int to_dir, const char* to);

}  // namespace qm
