#include "library/book_head.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/file_url.h"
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

// The scheme of `text` when it reads as a URL: letters, digits, "+", "-" and "." after a leading letter,
// ended by ":". A one-letter scheme is a drive letter, not a URL.
std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return std::nullopt;
  if (!is_ascii_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += ascii_lower(c);
  }
  return scheme;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_book_head_bytes(std::string_view path,
                                                                           std::uint64_t length) {
  auto fail_open = [&](std::string_view reason) {
    return std::unexpected(fmt::format("Failed to open {}: {}", path, reason));
  };
  std::string file = std::string(path);
  if (auto scheme = url_scheme(path)) {
    if (*scheme != "file") return fail_open("cannot use a URL to load files on desktop and iOS");
    auto local = file_url_to_path(path);
    if (!local) return fail_open("invalid file URL");
    file = std::move(*local);
  }
  if (file.find('\0') != std::string::npos) return fail_open(errno_text(EINVAL));
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_open(errno_text(errno));
  std::string bytes;
  if (!read_up_to(fd.get(), std::min(length, kBookHeadLimit), bytes)) {
    return std::unexpected(fmt::format("Failed to read {}: {}", path, errno_text(errno)));
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qm::library
