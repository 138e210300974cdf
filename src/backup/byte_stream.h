// The byte streams the archive codecs are stacked from: a sink takes bytes (a file, the encryption
// layer, the tar writer's output), a source hands them out (a file, the decryption layer). Failures are
// thrown as CommandError, already in the form the caller answers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/file_system.h"

namespace qm::backup {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of `bytes` or throws.
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills at most `out.size()` bytes and answers how many; 0 only at the end (or for an empty `out`).
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};

// Reads until `out` is full or the source ends; the count read.
std::size_t read_full(ByteSource& source, std::span<std::uint8_t> out);

// Writes through the file-system seam, so that a full disk reaches the caller as "fs/no-space".
class FileSink final : public ByteSink {
 public:
  FileSink(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  void write(std::span<const std::uint8_t> bytes) override;
  // fsync(2) of the file: what was written reaches the device.
  void sync();

 private:
  FileSystem& fs_;
  int fd_;
};

// Reads an open file descriptor (not owned) from its current offset.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

}  // namespace qm::backup
