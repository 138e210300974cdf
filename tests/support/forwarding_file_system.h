// ForwardingFileSystem: a FileSystem that passes every call to another one (the real one unless told
// otherwise), for a test double that watches or changes only one or two calls: it derives from this and
// overrides those, calling target() for what it does not change. Forwarding to a double of its own (the
// power-cut one) lets a test fail one call of a run whose durability that double judges.
#pragma once

#include "core/file_system.h"

namespace qm::testing_support {

class ForwardingFileSystem : public FileSystem {
 public:
  ForwardingFileSystem() = default;
  explicit ForwardingFileSystem(FileSystem& target) : target_(&target) {}

  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override {
    return target().open(dir, name, flags, mode, out);
  }
  std::error_code read(int fd, std::span<std::uint8_t> bytes, std::size_t& got) override {
    return target().read(fd, bytes, got);
  }
  std::error_code pread(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, std::size_t& got) override {
    return target().pread(fd, offset, bytes, got);
  }
  std::error_code write(int fd, std::span<const std::uint8_t> bytes) override { return target().write(fd, bytes); }
  std::error_code pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return target().pwrite(fd, offset, bytes);
  }
  std::error_code write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) override {
    return target().write_from(fd, in, in_offset, count);
  }
  std::error_code fsync(int fd) override { return target().fsync(fd); }
  std::error_code rename(int from_dir, const char* from, int to_dir, const char* to) override {
    return target().rename(from_dir, from, to_dir, to);
  }
  std::error_code link(int from_dir, const char* from, int to_dir, const char* to) override {
    return target().link(from_dir, from, to_dir, to);
  }
  std::error_code link_open_file(int fd, int to_dir, const char* to) override {
    return target().link_open_file(fd, to_dir, to);
  }
  std::error_code unlink(int dir, const char* name) override { return target().unlink(dir, name); }
  std::error_code make_directory(int dir, const char* name, mode_t mode) override {
    return target().make_directory(dir, name, mode);
  }
  std::error_code remove_directory(int dir, const char* name) override { return target().remove_directory(dir, name); }
  std::error_code sync_directory(int dir) override { return target().sync_directory(dir); }

 protected:
  FileSystem& target() const { return *target_; }

 private:
  FileSystem* target_ = &posix_file_system();
};

}  // namespace qm::testing_support
