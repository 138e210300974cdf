// FileSystem: the one seam through which the stores make the file-system calls whose failure they must
// survive — open, read, write, fsync, rename, link, unlink, the creation and removal of a folder and the flush
// of a directory — so that a test can make any
// one of them fail (a full disk, a denied permission) and check what the store leaves behind. In the
// spirit of LevelDB's Env: posix_file_system() is the real implementation, FailingFileSystem
// (tests/support/failing_file_system.h) the test double that fails a call, PowerCutFileSystem
// (tests/support/power_cut_file_system.h) the one that loses at a power cut what was never flushed; a
// store takes a FileSystem& and defaults to the real one.
//
// Calls take descriptors and names relative to a directory descriptor (the *at family; AT_FDCWD for the
// working directory), which is how a store keeps the files it works on inside the folder it opened.
// Every call answers an error_code (empty on success, the errno otherwise) and never throws; the caller
// maps failures through core/command_error.h. Implementations are safe to call from any thread.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "core/unique_fd.h"

namespace qm {

// The error of the system call that has just failed (its errno), as the seam answers it.
inline std::error_code last_system_error() noexcept { return {errno, std::system_category()}; }

// The calls of the seam, as a test double names the one it fails.
enum class FileCall : std::uint8_t {
  Open,
  Write,
  Fsync,
  Rename,
  Unlink,
  SyncDirectory,
  Read,
  MakeDirectory,
  RemoveDirectory,
};

// How many kinds of call the seam has.
inline constexpr std::size_t kFileCallKinds = 9;

class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) {}
  FileSystem& operator=(const FileSystem&) { return *this; }
  virtual ~FileSystem() = default;

  // A token that expires when this file system goes. Work kept for later through a file system holds it
  // and makes no call once it has expired, so that it never calls a test double that is gone.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }

  // openat(2) of `name` relative to the directory `dir`; O_CLOEXEC is always added. On success `out`
  // owns the new descriptor.
  virtual std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) = 0;
  // Reads into `bytes` from the file's offset on, going on after short reads and interruptions and stopping
  // early only at the end of the file; `got` is the count read (also on failure).
  virtual std::error_code read(int fd, std::span<std::uint8_t> bytes, std::size_t& got) = 0;
  // The same from `offset` on, leaving the file's offset where it was (pread(2)). A test double counts and
  // fails it as a FileCall::Read.
  virtual std::error_code pread(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, std::size_t& got) = 0;
  // Writes all of `bytes` at the file's offset, going on after short writes and interruptions.
  virtual std::error_code write(int fd, std::span<const std::uint8_t> bytes) = 0;
  // The same at `offset`, leaving the file's offset where it was (pwrite(2)). A test double counts and
  // fails it as a write.
  virtual std::error_code pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // The same for `count` bytes of the file `in` from `in_offset` on, copied by the kernel (sendfile(2))
  // without passing through this process's memory; `in`'s own offset does not move. An `in` that ends
  // before `count` bytes fails with EIO. A test double counts and fails it as a write.
  virtual std::error_code write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) = 0;
  // fsync(2): the file's content and metadata reach the disk.
  virtual std::error_code fsync(int fd) = 0;
  // renameat(2): replaces an existing `to` (a link there is replaced, never followed).
  virtual std::error_code rename(int from_dir, const char* from, int to_dir, const char* to) = 0;
  // linkat(2) without flags: a second name `to` for the file `from` (a symbolic link gets the name itself,
  // never its target); an existing `to` fails EEXIST. A test double counts and fails it as a rename, the
  // other call that makes a name. The real one is the default, so doubles that only watch other calls
  // need not forward it.
  virtual std::error_code link(int from_dir, const char* from, int to_dir, const char* to);
  // linkat(2) of the open file `fd`, one made without a name (O_TMPFILE), to the name `to` in the folder
  // `to_dir`; an existing `to` fails EEXIST. Counted and failed as a rename by a test double; the real one
  // is the default, as for link.
  virtual std::error_code link_open_file(int fd, int to_dir, const char* to);
  // unlinkat(2) without flags: removes one name that is not a folder; a link goes, its target stays.
  virtual std::error_code unlink(int dir, const char* name) = 0;
  // mkdirat(2) of `name` relative to `dir` with `mode` (less the umask); an existing name fails EEXIST.
  virtual std::error_code make_directory(int dir, const char* name, mode_t mode) = 0;
  // unlinkat(2) with AT_REMOVEDIR: removes the empty folder `name` relative to `dir`.
  virtual std::error_code remove_directory(int dir, const char* name) = 0;
  // fsync(2) of an open folder, so that names created, renamed or removed in it survive a crash.
  virtual std::error_code sync_directory(int dir) = 0;

 private:
  std::shared_ptr<const void> lifetime_ = std::make_shared<char>(0);  // each file system its own
};

// The real file system. Lives for the whole program.
FileSystem& posix_file_system();

}  // namespace qm
