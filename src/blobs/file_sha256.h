// hash_file_sha256: the SHA-256 digest of a file's content, streamed in reads of 1 MiB, so that a file
// of any size is hashed in bounded memory. Used by the blob store for rows that lack a digest and by the
// book import. Thread-safe; the caller makes sure nobody rewrites the file meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/file_system.h"

namespace qm::blobs {

inline constexpr std::size_t kFileHashReadSize = 1'048'576;

struct FileSha256 {
  std::string sha256;        // 64 lower-case hexadecimal digits
  std::uint64_t bytes_read;  // the number of bytes hashed
};

// Only a regular file is hashed, opened as one the program keeps in a folder of its own (open_regular_file,
// core/files.h): a link is not followed and a named pipe or a device is not read, so that nothing put in
// the blob folder can hold the start or feed it without end. A file that cannot be opened so fails with
// "internal" "Failed to open <path>: <error text, or not a regular file>"; a failing read with the mapped
// file-system error. The open and the reads go through `fs`.
FileSha256 hash_file_sha256(const std::filesystem::path& path, FileSystem& fs = posix_file_system());
// The same over a file the caller has opened, from its current offset to its end; a failing read with
// the mapped file-system error. The descriptor stays the caller's.
FileSha256 hash_file_sha256(int fd, FileSystem& fs = posix_file_system());

}  // namespace qm::blobs
