// ForwardingFileSystem: a FileSystem that passes every call to the real one, for a test double that
// watches or changes only one or two calls: it derives from this and overrides those, calling real()
// for what it does not change.
#pragma once

#include "core/file_system.h"

namespace qm::testing_support {

class ForwardingFileSystem : public FileSystem {
 public:
  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override {
    return real().open(dir, name, flags, mode, out);
  }
  std::error_code read(int fd, std::span<std::uint8_t> bytes, std::size_t& got) override {
    return real().read(fd, bytes, got);
  }
  std::error_code pread(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, std::size_t& got) override {
    return real().pread(fd, offset, bytes, got);
  }
  std::error_code write(int fd, std::span<const std::uint8_t> bytes) override { return real().write(fd, bytes); }
  std::error_code pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return real().pwrite(fd, offset, bytes);
  }
  std::error_code write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) override {
    return real().write_from(fd, in, in_offset, count);
  }
  std::error_code fsync(int fd) override { return real().fsync(fd); }
  std::error_code rename(int from_dir, const char* from, int to_dir, const char* to) override {
    return real().rename(from_dir, from, to_dir, to);
  }
  std::error_code unlink(int dir, const char* name) override { return real().unlink(dir, name); }
  std::error_code make_directory(int dir, const char* name, mode_t mode) override {
    return real().make_directory(dir, name, mode);
  }
  std::error_code remove_directory(int dir, const char* name) override { return real().remove_directory(dir, name); }
  std::error_code sync_directory(int dir) override { return real().sync_directory(dir); }

 protected:
  static FileSystem& real() { return posix_file_system(); }
};

}  // namespace qm::testing_support
