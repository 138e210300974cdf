/*
 * Carries out the file-system calls of the seam on the real system and turns each failure into an
 * error_code taken from errno. Reads and writes go on until the whole request is done, partly
 * through the helpers of core/files.h, while the calls on names are single system calls. The two
 * link functions belong to the base class, so an implementation that does not override them makes
 * real links. One shared instance, which holds no state of its own for these calls, serves the
 * whole process.
 */
#include "core/file_system.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>

#include "core/files.h"

namespace qm {

namespace {

// One sendfile call moves at most this much (the call itself stops a little below 2 GiB).
constexpr std::uint64_t kSendPiece = std::uint64_t{1} << 30;

class PosixFileSystem final : public FileSystem {
 public:
  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override {
    for (;;) {
      const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
      if (fd >= 0) {
        // Assigned only on success, so a failed open leaves the caller's descriptor as it was.
        out = UniqueFd(fd);
        return {};
      }
      if (errno != EINTR) return last_system_error();
    }
  }

  std::error_code read(int fd, std::span<std::uint8_t> bytes, std::size_t& got) override {
    got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        // An interrupted read has moved nothing, so it is repeated from the same place.
        if (errno == EINTR) continue;
        return last_system_error();
      }
      // The end of the file is no error: a caller that needs the whole buffer filled must compare
      // the count with its size.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::error_code pread(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, std::size_t& got) override {
    return pread_full(fd, offset, bytes, got);
  }

  std::error_code write(int fd, std::span<const std::uint8_t> bytes) override {
    // From 1 MiB on the bytes go through a pipe, below that by plain writes. After a failure, part
    // of them may already be in the file.
    return write_all_from_pages(fd, bytes);
  }

  std::error_code pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return pwrite_all(fd, bytes, offset);
  }

  std::error_code write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) override {
    // sendfile advances this copy instead of the offset of the source descriptor, so a repeated
    // call resumes where the last one stopped.
    auto offset = static_cast<off_t>(in_offset);
    while (count > 0) {
      // A count of 3 GiB takes at least three calls, and a short transfer just adds another.
      const ssize_t n = ::sendfile(fd, in, &offset, static_cast<std::size_t>(std::min(count, kSendPiece)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_system_error();
      }
      // The source ended early. Without this return the count would never reach zero and the loop
      // would not end.
      if (n == 0) return {EIO, std::system_category()};
      count -= static_cast<std::uint64_t>(n);
    }
    return {};
  }

  std::error_code fsync(int fd) override {
    if (::fsync(fd) != 0) return last_system_error();
    return {};
  }

  std::error_code rename(int from_dir, const char* from, int to_dir, const char* to) override {
    if (::renameat(from_dir, from, to_dir, to) != 0) return last_system_error();
    return {};
  }

  std::error_code unlink(int dir, const char* name) override {
    if (::unlinkat(dir, name, 0) != 0) return last_system_error();
    return {};
  }

  std::error_code make_directory(int dir, const char* name, mode_t mode) override {
    if (::mkdirat(dir, name, mode) != 0) return last_system_error();
    return {};
  }

  std::error_code remove_directory(int dir, const char* name) override {
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return last_system_error();
    return {};
  }

  // Calls the method above, not the system call directly, so a folder's flush reports errors the
  // same way.
  std::error_code sync_directory(int dir) override { return fsync(dir); }
};

}  // namespace

std::error_code FileSystem::link_open_file(int fd, int to_dir, const char* to) {
  // The descriptor's own entry under /proc names the open file for a link that follows it; unlike
  // AT_EMPTY_PATH, it needs no privilege on any kernel.
  char path[32];
  // The prefix has 14 characters and an int at most 11, so 32 bytes hold the path and its
  // terminating NUL.
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // Without the follow flag the link would be to the /proc entry itself, not to the open file.
  if (::linkat(AT_FDCWD, path, to_dir, to, AT_SYMLINK_FOLLOW) != 0) return last_system_error();
  return {};
}

std::error_code FileSystem::link(int from_dir, const char* from, int to_dir, const char* to) {
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return last_system_error();
  return {};
}

FileSystem& posix_file_system() {
  // The static is initialised once, even when several threads make the first call together.
  static PosixFileSystem* fs = new PosixFileSystem;  // never destroyed: pool threads use it until the process ends
  return *fs;
}

}  // namespace qm
