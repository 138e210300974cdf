/*
 * Reads files in two ways, blocks of a requested size and single lines, and packs the results into
 * bytes that carry their own end signal. Both readers get their descriptor from one read-only open
 * helper, and a failed open or read throws the mapped errno.
 */
#include "shell/plugins/fs_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/command_error.h"

namespace qm::shell {
namespace {

UniqueFd open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw map_errno(errno);
  return UniqueFd(fd);
}

// read(2) that retries interruptions; throws on failure.
std::size_t read_some(int fd, std::uint8_t* out, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, out, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw map_errno(errno);
  }
}

}  // namespace

// n is taken before the loop because each push_back grows the vector. For 300 bytes (0x012C) the
// trailer is six zero bytes, then 0x01 and 0x2C.
Bytes encode_file_read(Bytes bytes) {
  const std::uint64_t n = bytes.size();
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(n >> shift));
  return bytes;
}

// An empty line encodes as the lone byte 0, so it stays distinct from the end, the lone byte 1.
Bytes encode_text_line(std::optional<Bytes> line) {
  if (!line) return Bytes{1};
  line->push_back(0);
  return std::move(*line);
}

std::shared_ptr<FileHandle> FileHandle::open_read(const std::filesystem::path& path) {
  return std::make_shared<FileHandle>(open_for_reading(path));
}

Bytes FileHandle::read(std::size_t len) {
  std::lock_guard lock(mu_);
  Bytes out(len);
  std::size_t got = 0;
  // A short read is not the end of the file; only a read of nothing is.
  while (got < len) {
    const std::size_t n = read_some(fd_.get(), out.data() + got, len - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

std::shared_ptr<LineReader> LineReader::open(const std::filesystem::path& path) {
  return std::make_shared<LineReader>(open_for_reading(path));
}

// For the file a\r\nb, the first call finds the newline at index 2, returns a and leaves
// pending_pos_ at 3; the second reaches the end of the file and returns b; the third returns
// nothing.
std::optional<Bytes> LineReader::next() {
  std::lock_guard lock(mu_);
  auto take = [&](std::size_t end, std::size_t skip) {
    Bytes line(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_),
               pending_.begin() + static_cast<std::ptrdiff_t>(end));
    pending_pos_ = end + skip;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  for (std::size_t scanned = pending_pos_;;) {
    const auto nl = std::find(pending_.begin() + static_cast<std::ptrdiff_t>(scanned), pending_.end(), std::uint8_t{'\n'});
    if (nl != pending_.end()) return take(static_cast<std::size_t>(nl - pending_.begin()), 1);
    if (eof_) {
      if (pending_pos_ == pending_.size()) return std::nullopt;
      return take(pending_.size(), 0);
    }
    // Drop what was handed out before the buffer grows.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_));
    pending_pos_ = 0;
    // The bytes kept were already searched, so a long line is not scanned again from its start
    // after each read.
    scanned = pending_.size();
    std::uint8_t buf[64 * 1024];
    const std::size_t n = read_some(fd_.get(), buf, sizeof buf);
    if (n == 0) {
      eof_ = true;
    } else {
      pending_.insert(pending_.end(), buf, buf + n);
    }
  }
}

}  // namespace qm::shell
