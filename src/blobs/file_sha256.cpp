#include "blobs/file_sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/sha256.h"
#include "core/unique_fd.h"

namespace qm::blobs {

FileSha256 hash_file_sha256(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const std::error_code ec(errno, std::system_category());
    throw internal_error(fmt::format("Failed to open {}: {}", path.string(), io_error_text(ec)));
  }
  return hash_file_sha256(fd.get());
}

FileSha256 hash_file_sha256(int fd) {
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kFileHashReadSize);
  Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kFileHashReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw map_errno(errno);
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buf.get(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  return {hash.finish_hex(), total};
}

}  // namespace qm::blobs
