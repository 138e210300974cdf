/*
 * Carries bytes between spans and open files, turning each system error into a CommandError as it
 * leaves.
 */
#include "backup/byte_stream.h"

#include <unistd.h>

#include <cerrno>

#include "core/command_error.h"

namespace qm::backup {

std::size_t read_full(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = source.read(out.subspan(done));
    // A short read is not the end; only 0 is. A result below `out.size()` therefore tells the
    // caller that the source ran out.
    if (n == 0) break;
    done += n;
  }
  return done;
}

void FileSink::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (const std::error_code ec = fs_.write(fd_, bytes)) throw map_io_error(ec);
}

void FileSink::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (const std::error_code ec = fs_.pwrite(fd_, offset, bytes)) throw map_io_error(ec);
}

void FileSink::sync() {
  if (const std::error_code ec = fs_.fsync(fd_)) throw map_io_error(ec);
}

void WritebackFileSink::write(std::span<const std::uint8_t> bytes) {
  file_.write(bytes);
  written_ += bytes.size();
  // The request carries the running total, not the last step: a first write of 9 MiB requests 9
  // MiB, and the next request comes at 17 MiB or more.
  if (written_ - requested_ >= kWritebackStep) writeback_.request(requested_ = written_);
}

void WritebackFileSink::sync() {
  writeback_.stop();
  file_.sync();
}

std::size_t FdSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal came before a byte was read, so trying again loses nothing.
    if (errno != EINTR) throw map_errno(errno);
  }
}

}  // namespace qm::backup
