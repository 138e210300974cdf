// The records of a backup's content: `CapturedFile`, one member (its path inside the backup, its size and
// the SHA-256 of its bytes), and `BackupManifest`, the list of members with the facts of the captured
// database that travels as "manifest.json". The capture makes them, the archive writer and reader check
// them, the restore compares them. Plain values; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/record.h"

namespace qm::backup {

// Where every capture limit of one backup meets: the members' bytes together, 512 GiB.
inline constexpr std::uint64_t kMaxBackupBytes = 549'755'813'888;
// The largest "manifest.json", in the archive and in the stage.
inline constexpr std::uint64_t kMaxArchiveManifestBytes = 33'554'432;
// Members of one backup, and directory entries one capture run may list.
inline constexpr std::size_t kMaxBackupMembers = 100'000;

struct CapturedFile {
  std::string path;            // the member path ("blobs/…", "plugins/<id>/…", "secret.key", …)
  std::uint64_t byte_size = 0;
  std::string sha256;          // 64 lower-case hexadecimal digits

  friend bool operator==(const CapturedFile&, const CapturedFile&) = default;
};

constexpr auto describe_record(json::RecordTag<CapturedFile>) {
  using namespace qm::json;
  return record<CapturedFile>("CapturedFile", Unknown::refuse, member("path", &CapturedFile::path),
                              member("byteSize", &CapturedFile::byte_size), member("sha256", &CapturedFile::sha256));
}

struct BackupManifest {
  std::uint32_t format = 0;
  std::int64_t schema_version = 0;
  std::map<std::string, std::uint64_t> tables;  // row count per table name, in byte order
  std::vector<CapturedFile> files;
  std::vector<std::string> excluded;

  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

// The JSON form of "manifest.json", in the stage and in the archive alike: written compactly with the
// keys in this order, `excluded` last and always present.
constexpr auto describe_record(json::RecordTag<BackupManifest>) {
  using namespace qm::json;
  return record<BackupManifest>("BackupManifest", Unknown::refuse, member("format", &BackupManifest::format),
                                member("schemaVersion", &BackupManifest::schema_version),
                                member("tables", &BackupManifest::tables), member("files", &BackupManifest::files),
                                member("excluded", &BackupManifest::excluded));
}

}  // namespace qm::backup
