#include "library/book_head.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/file_url.h"
#include "core/files.h"
#include "core/unique_fd.h"

namespace qm::library {

namespace {

std::string errno_text(int err) { return io_error_text(std::error_code(err, std::system_category())); }

// Reads up to `limit` bytes from the start of an open file; returns false (errno set) on a read error.
bool read_up_to(int fd, std::uint64_t limit, std::string& out) {
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_book_head_bytes(std::string_view path,
                                                                           std::uint64_t length) {
  auto fail_open = [&](std::string_view reason) {
    return std::unexpected(fmt::format("Failed to open {}: {}", path, reason));
  };
  std::expected<std::string, std::string_view> located = file_location_to_path(path);
  if (!located) return fail_open(located.error());
  const std::string& file = *located;
  if (file.find('\0') != std::string::npos) return fail_open(errno_text(EINVAL));
  // On the main thread: a FIFO or a device would hold it, so it is opened without blocking and only a
  // regular file is read. A folder is read too, and its read fails at once as a folder's does.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail_open(errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail_open(errno_text(errno));
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return fail_open(kNotARegularFileText);
  std::string bytes;
  if (!read_up_to(fd.get(), std::min(length, kBookHeadLimit), bytes)) {
    return std::unexpected(fmt::format("Failed to read {}: {}", path, errno_text(errno)));
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qm::library
