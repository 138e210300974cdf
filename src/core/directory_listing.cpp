/*
 * Wraps directory reads so that failures arrive as exceptions carrying the mapped error.
 * DirectoryReader owns the stream, and its descriptor serves as the base for reading entries by
 * name, which next() itself does when the listing gives no type.
 */
#include "core/directory_listing.h"

#include <fcntl.h>

#include <cerrno>

#include "core/command_error.h"
#include "core/file_system.h"

namespace qm {

EntryKind entry_kind(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::link;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::regular;
  return EntryKind::special;
}

DirectoryReader::DirectoryReader(UniqueFd dir) : dir_(::fdopendir(dir.get())) {
  // On failure dir still owns the descriptor and closes it during the throw; release comes only
  // after success, so there is one owner at any time.
  if (!dir_) throw map_io_error(last_system_error());
  dir.release();  // the listing owns the descriptor now
}

DirectoryReader::~DirectoryReader() { ::closedir(dir_); }

// The descriptor is borrowed: closedir in the destructor ends it, so callers must not close it.
int DirectoryReader::fd() const { return ::dirfd(dir_); }

std::optional<ListedEntry> DirectoryReader::next() {
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end;
    // clearing it first tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (!e) {
      if (errno != 0) throw map_io_error(last_system_error());
      return std::nullopt;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ListedEntry entry{std::string(name), EntryKind::special};
    switch (e->d_type) {
      case DT_REG: entry.kind = EntryKind::regular; break;
      case DT_DIR: entry.kind = EntryKind::directory; break;
      case DT_LNK: entry.kind = EntryKind::link; break;
      case DT_UNKNOWN: {
        // An entry deleted since it was listed makes this throw rather than be skipped.
        entry.kind = entry_kind(stat_no_follow(fd(), e->d_name).st_mode);
        break;
      }
      default: break;  // FIFO, socket, character or block device
    }
    return entry;
  }
}

std::optional<struct stat> stat_if_present(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::error_code ec = last_system_error();
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw map_io_error(ec);
  }
  return st;
}

struct stat stat_no_follow(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw map_io_error(last_system_error());
  return st;
}

UniqueFd open_directory(int dir, const char* name, bool follow) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) throw map_io_error(last_system_error());
  return UniqueFd(fd);
}

}  // namespace qm
