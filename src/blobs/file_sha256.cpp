/*
 * Hashes a file in fixed-size reads through the given FileSystem: the path overload opens the file
 * and lends its descriptor to the descriptor overload, which reads and counts.
 */
#include "blobs/file_sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/unique_fd.h"

namespace qm::blobs {

FileSha256 hash_file_sha256(const std::filesystem::path& path, FileSystem& fs) {
  const RegularFileOpen kept{.dir = AT_FDCWD, .follow_links = false, .fs = &fs};
  std::expected<UniqueFd, RegularFileFailure> fd = open_regular_file(path.c_str(), kept);
  if (!fd) throw internal_error(fmt::format("Failed to open {}: {}", path.string(), fd.error().reason));
  return hash_file_sha256(fd->get(), fs);
}

FileSha256 hash_file_sha256(int fd, FileSystem& fs) {
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kFileHashReadSize);
  const std::span<std::uint8_t> room(buf.get(), kFileHashReadSize);
  Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    if (const std::error_code ec = fs.read(fd, room, got)) throw map_io_error(ec);
    hash.update(room.first(got));
    total += got;
    // A short read ends the loop, so `fs.read` must fill the buffer while more bytes remain. A
    // file of exactly 1,048,576 bytes takes a second read, which gets 0.
    if (got < room.size()) break;  // the end of the file
  }
  return {hash.finish_hex(), total};
}

}  // namespace qm::blobs
