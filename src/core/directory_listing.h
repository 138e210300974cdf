// The file-system reads the walks of a folder share (the backup's, the start's of the blob store's
// records): the kind of an entry as the listing reports it (links never followed), a directory listing
// read one entry at a time relative to an open directory, and the metadata of a name without following a
// link. The walks only read; nothing here writes. A reader belongs to one thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/unique_fd.h"

namespace qm {

// What an entry is, judged without following it. A FIFO, socket or device is `special`: the walks never
// open one, since opening a FIFO or a device can block or act on the device.
enum class EntryKind : std::uint8_t { regular, directory, link, special };

EntryKind entry_kind(mode_t mode);

struct ListedEntry {
  std::string name;  // the name's bytes as the file system holds them
  EntryKind kind;
};

// The entries of one directory, "." and ".." left out, in the order the file system gives them. The
// kind comes from the listing (d_type), or from fstatat without following links where the listing says
// it does not know.
class DirectoryReader {
 public:
  // Takes the open directory over. A failure to start the listing throws the mapped file-system error.
  explicit DirectoryReader(UniqueFd dir);
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // The next entry, or nothing at the end; an entry that cannot be read throws the mapped error.
  std::optional<ListedEntry> next();
  // The directory's descriptor, for reads relative to it.
  int fd() const;

 private:
  DIR* dir_;
};

// fstatat(dir, name, AT_SYMLINK_NOFOLLOW); a failure throws the mapped file-system error.
struct stat stat_no_follow(int dir, const char* name);

// The same for a name that may be missing: nothing when there is no such entry.
std::optional<struct stat> stat_if_present(int dir, const char* name);

// Opens `name` relative to `dir` as a directory. With `follow` false a link there fails (ELOOP). Throws
// the mapped file-system error.
UniqueFd open_directory(int dir, const char* name, bool follow);

}  // namespace qm
