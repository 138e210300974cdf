/*
 * Gathers one open descriptor for each changed folder and syncs them together later. Both changed
 * overloads and rename hand the folder they open to remember, which drops duplicates. The flush
 * then walks that list and empties it, so the same object can collect another round.
 */
#include "core/folder_flushes.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace qm {

std::error_code FolderFlushes::remember(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_system_error();
  // A listed descriptor keeps its inode in use, so the number cannot pass to another folder before
  // the flush.
  for (const Folder& f : folders_) {
    if (f.device == st.st_dev && f.inode == st.st_ino) return {};
  }
  folders_.push_back(Folder{st.st_dev, st.st_ino, std::move(fd)});
  return {};
}

std::error_code FolderFlushes::changed(int dir) {
  // A descriptor of its own lets the caller close `dir` before the flush.
  UniqueFd own;
  if (auto ec = fs_->open(dir, ".", O_RDONLY | O_DIRECTORY, 0, own)) return ec;
  return remember(std::move(own));
}

std::error_code FolderFlushes::changed(const std::filesystem::path& dir) {
  UniqueFd own;
  if (auto ec = fs_->open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0, own)) return ec;
  return remember(std::move(own));
}

std::error_code FolderFlushes::rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (auto ec = fs_->rename(from_dir, from, to_dir, to)) return ec;
  const std::string_view target = to;
  const auto slash = target.rfind('/');
  std::error_code ec;
  if (slash == std::string_view::npos) {
    ec = changed(to_dir);
  } else {
    UniqueFd folder;
    // "a/b" gives "a"; "/b" has its slash at 0, so one character is kept and the parent is "/",
    // not an empty path.
    const std::string parent(target.substr(0, slash == 0 ? 1 : slash));
    ec = fs_->open(to_dir, parent.c_str(), O_RDONLY | O_DIRECTORY, 0, folder);
    if (!ec) ec = remember(std::move(folder));
  }
  // The rename has happened: a folder that cannot be opened for its flush fails the flush.
  if (ec && !unflushed_) unflushed_ = ec;
  return {};
}

std::error_code FolderFlushes::flush() {
  // An error saved by rename outranks any sync failure below.
  std::error_code first = unflushed_;
  unflushed_ = {};
  for (const Folder& f : folders_) {
    const std::error_code ec = fs_->sync_directory(f.fd.get());
    if (ec && !first) first = ec;
  }
  folders_.clear();
  return first;
}

std::error_code rename_durably(FileSystem& fs, int from_dir, const char* from, int to_dir, const char* to) {
  FolderFlushes flushes(fs);
  if (auto ec = flushes.rename(from_dir, from, to_dir, to)) return ec;
  return flushes.flush();
}

}  // namespace qm
