// The file inventory of a restore target: the fingerprint of the live managed files at one moment (every
// blob file, installed and shipped plugin file and the key file, with its member path, size and SHA-256),
// the state of every blob the target database registers against the files on disk, and the proof that
// every stored secret still opens with the target's key file. Restore planning keeps one in its plan;
// each later step takes a fresh one and compares: any difference means the target changed.
//
// One non-copying FileCapture run over the data directory, two SELECTs on the caller's connection and
// the key file read per secret; nothing is written. The caller holds the connection for the call; no
// lock of its own. The checkpoint is the calling step's (its progress phase, or the plain cancel check),
// run at the start, for every listed entry and file read, every path of the case check, every registry
// row and every secret. Failures throw CommandError and are listed at the routine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "backup/backup_manifest.h"
#include "backup/bundled_programs.h"
#include "backup/capture_checkpoint.h"
#include "core/file_system.h"
#include "core/sqlite.h"
#include "json/record.h"

namespace qm::restore {

// How a blob path's file and its registry row agree.
enum class BlobAvailability : std::uint8_t {
  local,             // a row with storage_uri, its file, size and digest agreeing where the row states them
  unavailable,       // a row without storage_uri, no file
  missing_local_file,  // a row with storage_uri, no file
  registry_mismatch,   // a row and a file of another size or digest
  unregistered_file,   // a file no live row names (no key), or one agreeing with a row without storage_uri
};

constexpr auto describe_enum(json::EnumTag<BlobAvailability>) {
  return json::enum_names<BlobAvailability>(
      {"local", "unavailable", "missingLocalFile", "registryMismatch", "unregisteredFile"});
}

struct TargetBlob {
  std::optional<std::string> key;  // the live row's blob key; none for a file no row names
  BlobAvailability availability = BlobAvailability::unregistered_file;

  friend bool operator==(const TargetBlob&, const TargetBlob&) = default;
};

struct BackupFileInventory {
  std::map<std::string, backup::CapturedFile> files;  // every managed file, by member path
  std::map<std::string, TargetBlob> blobs;    // every blob path of a file under "blobs/" or a live row

  friend bool operator==(const BackupFileInventory&, const BackupFileInventory&) = default;
};

// Longest blob key, and most live registry rows, the inventory accepts.
inline constexpr std::size_t kMaxInventoryBlobKeyBytes = 4096;
inline constexpr std::size_t kMaxInventoryBlobRows = 100'000;

// The inventory of the data directory `root` (shipped trees from `program_source`). Failures: the mapped
// error of reading `root` itself ("fs/not-found" when it is missing), "backup/incomplete" "backup target
// root is not an owned directory" (not a directory, or a link); the file capture's errors (a "secret.key"
// of any size but 32 is "backup/changed" "backup source size differs from registry"); the archive member
// path check's ("backup/invalid-archive"); "case-colliding target managed paths" (two paths one lower
// case apart); "invalid or excessive target blob identities" (an empty key, one over 4,096 bytes, more
// than 100,000 live rows); "invalid target blob registration" (two rows of one path, a storage_uri other
// than the row's path, a negative byte_size); database errors; the secret store's errors for a secret the
// key file does not open.
BackupFileInventory walk_backup_file_inventory(sql::Connection& conn, const std::filesystem::path& root,
                                               const backup::BundledProgramSource& program_source,
                                               const backup::Checkpoint& checkpoint,
                                               FileSystem& fs = posix_file_system());

}  // namespace qm::restore
