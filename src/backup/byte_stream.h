// The byte streams the archive codecs are stacked from: a sink takes bytes (a file, the encryption
// layer, the tar writer's output), a source hands them out (a file, the decryption layer). Failures are
// thrown as CommandError, already in the form the caller answers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/background_writeback.h"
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
  // Writes over the file's bytes from `offset` on; the sink's own offset stays where it was.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // fsync(2) of the file: what was written reaches the device.
  void sync();

 private:
  FileSystem& fs_;
  int fd_;
};

// A FileSink for a new file that is flushed once it is whole: every `kWritebackStep` bytes written are
// handed to a BackgroundWriteback, so that the device writes them while the caller makes the next ones
// and the closing flush finds little left to wait for. `fd` must stay open while the sink lives.
class WritebackFileSink final : public ByteSink {
 public:
  static constexpr std::uint64_t kWritebackStep = 8u << 20;

  WritebackFileSink(FileSystem& fs, int fd) : file_(fs, fd), writeback_(fd) {}
  void write(std::span<const std::uint8_t> bytes) override;
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) { file_.write_at(offset, bytes); }
  // Ends the writeback, then fsync(2) of the file.
  void sync();

 private:
  FileSink file_;
  BackgroundWriteback writeback_;
  std::uint64_t written_ = 0;
  std::uint64_t requested_ = 0;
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
