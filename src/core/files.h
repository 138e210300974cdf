// File helpers the stores share: atomic replacement of a file's content and directory flushes. The writes
// go through the file-system seam (core/file_system.h), so a test can make any step of them fail.
// Thread-safe as the file system is; two writers of one path must be serialised by their caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/file_system.h"

namespace qm {

struct AtomicWriteOptions {
  // Permission bits of the new file (0600 for keys and secrets).
  std::filesystem::perms mode = static_cast<std::filesystem::perms>(0644);
  // Flush the directory after the rename, so the new name survives a crash.
  bool sync_directory = true;
  // The file system the write goes through; null is the real one. Must outlive the call.
  FileSystem* file_system = nullptr;
};

// Writes `bytes` to a temporary name beside `path`, flushes it, renames it onto `path` and (by default)
// flushes the directory. On failure the old file is untouched and the temporary removed (a failure of
// the directory flush comes after the rename: the new content is then in place). Throws the mapped
// CommandError ("fs/no-space", "fs/permission", ...).
void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       const AtomicWriteOptions& options = {});
void write_file_atomic(const std::filesystem::path& path, std::string_view text,
                       const AtomicWriteOptions& options = {});

// fsync of a directory, so that a rename or create inside it is durable.
void sync_directory(const std::filesystem::path& dir);

// Reads a whole file; throws the mapped CommandError.
std::string read_file(const std::filesystem::path& path);

}  // namespace qm
