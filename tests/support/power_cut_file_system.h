// PowerCutFileSystem: a double of the file-system seam (core/file_system.h) that knows what a power cut
// would lose, in the manner of LevelDB's fault-injection Env and SQLite's crash VFS. Every call goes to the
// real file system; besides, the double records
//   - for each file written through it, its length at its last fsync (its length when first written, for a
//     file that was there before);
//   - for each folder, the names created (a new file, a link, a rename's target, a new folder) and removed
//     (an unlink, a rename's source, a removed folder) since that folder's last flush (sync_directory).
// power_cut() then makes the disk what it would be after the power went: every file loses what it gained
// since its last fsync, every name created since its folder's last flush goes (a folder with everything
// in it), and every name removed since then comes back with the file it named (a removed folder comes
// back empty). A rename is both: its target goes unless the target's folder was flushed, its source comes
// back unless the source's folder was. Files and names the code under test makes without the seam count as
// durable.
//
// The double never flushes for real: durability is its model, not the disk's. Files that names must be
// able to give back are kept by a second name in `shadow`, a folder on the same file system as the files
// under test, outside the data the test looks at. Every call holds one lock, so the code under test may
// call from several threads; `after_flush` runs after each flush, outside the lock (a test cuts the power
// there).
//
// Limits of the model, which no code here relies on: a power cut drops every change not made durable, all
// at once, where a real disk may keep some of them: it never shows an older unsynced change that survived
// while a newer one was lost (a file's creation kept, its later removal lost), so a test through it
// proves that every change relied on was flushed, not that an unflushed one cannot come back. A file
// overwritten in place below its synced length is not given its old bytes back, and a folder renamed to
// another folder that was flushed, while its old folder was not, stays at its new place only.
#pragma once

#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/unique_fd.h"

namespace qm::testing_support {

class PowerCutFileSystem final : public FileSystem {
 public:
  explicit PowerCutFileSystem(std::filesystem::path shadow);
  PowerCutFileSystem(const PowerCutFileSystem&) = delete;
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  // Called after every fsync and every folder flush, with the lock released.
  std::function<void()> after_flush;
  // Called after every rename, link and removal (of a name or a folder) that succeeded, with the lock
  // released: the points besides the flushes at which a crash or a power cut shows a write's order.
  std::function<void()> after_change;

  // Drops what was not made durable (see above). From then on every call fails with EIO and changes
  // nothing: the process that cut the power is to end.
  void power_cut();
  // How many fsyncs and folder flushes were made.
  int flushes() const;

  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override;
  std::error_code read(int fd, std::span<std::uint8_t> bytes, std::size_t& got) override;
  std::error_code pread(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, std::size_t& got) override;
  std::error_code write(int fd, std::span<const std::uint8_t> bytes) override;
  std::error_code pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::error_code write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) override;
  std::error_code fsync(int fd) override;
  std::error_code rename(int from_dir, const char* from, int to_dir, const char* to) override;
  std::error_code link(int from_dir, const char* from, int to_dir, const char* to) override;
  std::error_code link_open_file(int fd, int to_dir, const char* to) override;
  std::error_code unlink(int dir, const char* name) override;
  std::error_code make_directory(int dir, const char* name, mode_t mode) override;
  std::error_code remove_directory(int dir, const char* name) override;
  std::error_code sync_directory(int dir) override;

 private:
  struct Key {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const Key&) const = default;
  };
  // A folder's entry that the call names: the folder open, and the last component.
  struct Place {
    Key folder;
    int fd = -1;  // the double's own descriptor of the folder (kept in folders_)
    std::string leaf;
  };
  enum class Change : std::uint8_t { NameMade, NameRemoved, FolderMade, FolderRemoved, FolderMoved };
  // One change of a folder's entries not yet flushed.
  struct Pending {
    Pending(Change c, Key f, std::string n, std::string k = {})
        : change(c), folder(f), name(std::move(n)), kept(std::move(k)) {}
    Change change;
    Key folder;
    std::string name;
    std::string kept;  // the shadow name of the file the name had (NameRemoved) or replaced (NameMade)
    // FolderMoved: where the folder went, and whether each side is flushed.
    Key to_folder;
    std::string to_name;
    bool from_durable = false;
    bool to_durable = false;
    Key removed;  // FolderRemoved: the removed folder itself
  };
  struct Unsynced {
    UniqueFd fd;
    off_t synced = 0;
  };

  Place place_of(int dir, const char* name);
  int folder_fd(const Key& key) const;
  std::string keep(int dir, const std::string& name);  // a second name in the shadow folder; empty if none
  void note_write(int fd);
  // A call that makes the name `name` in `dir` (`change`: a name or a folder), recorded when it succeeds.
  template <class Call>
  std::error_code name_made(Change change, int dir, const char* name, Call&& call);
  void folder_flushed(const Key& key);  // the folder's pending changes are durable
  void undo(const Pending& p);
  // The calls themselves, under the lock; the public ones add after_change.
  std::error_code rename_now(int from_dir, const char* from, int to_dir, const char* to);
  std::error_code link_now(int from_dir, const char* from, int to_dir, const char* to);
  std::error_code link_open_file_now(int fd, int to_dir, const char* to);
  std::error_code unlink_now(int dir, const char* name);
  std::error_code remove_directory_now(int dir, const char* name);
  void flushed();
  std::error_code changed(std::error_code ec);  // runs after_change when `ec` is empty; answers `ec`

  mutable std::mutex mutex_;
  UniqueFd shadow_;
  int kept_ = 0;
  int flushes_ = 0;
  bool cut_ = false;
  std::map<Key, UniqueFd> folders_;
  std::map<Key, Unsynced> unsynced_;
  std::vector<Pending> pending_;
};

}  // namespace qm::testing_support
