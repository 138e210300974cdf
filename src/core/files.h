// File helpers the stores share: atomic replacement of a file's content, directory flushes, whole-file
// reads and private directories.
// Thread-safe as the file system is; two writers of one path must be serialised by their caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qm {

struct AtomicWriteOptions {
  // Permission bits of the new file (0600 for keys and secrets).
  std::filesystem::perms mode = static_cast<std::filesystem::perms>(0644);
  // Flush the directory after the rename, so the new name survives a crash.
  bool sync_directory = true;
};

// Writes `bytes` to a temporary name beside `path`, flushes it, renames it onto `path` and (by default)
// flushes the directory. On failure the old file is untouched and the temporary removed. Throws the
// mapped CommandError ("fs/no-space", "fs/permission", ...).
void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       const AtomicWriteOptions& options = {});
void write_file_atomic(const std::filesystem::path& path, std::string_view text,
                       const AtomicWriteOptions& options = {});

// fsync of a directory, so that a rename or create inside it is durable.
void sync_directory(const std::filesystem::path& dir);

// Reads a whole file; throws the mapped CommandError.
std::string read_file(const std::filesystem::path& path);

// Creates `path` and every missing parent with mode 0700; an existing directory is fine and keeps its
// mode. A file in the way, or a parent that cannot be created, fails with the mapped file-system error
// ("fs/not-found", "fs/permission", "fs/no-space" or "internal"). The folders of the engine's own files
// (the data directory, the logs) are made this way.
void create_private_directories(const std::filesystem::path& path);

}  // namespace qm
