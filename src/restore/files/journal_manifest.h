// The records of the full-restore journal's manifest "ready.json": `FileDigest` (size and SHA-256 of one
// file), `Entry` (one destination with its content before and after the restore) and the manifest itself
// {version, id, entries}, with its compact JSON encoding and its decoder. The decoder checks shape and
// value kinds only; what the values must be (version, identity, paths, counts) the journal checks.
// Plain values and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace qm::restore {

// The format the journal writes and recovers.
inline constexpr std::uint8_t kRestoreFileManifestVersion = 1;
// Longest "ready.json", written or read: 96 MiB.
inline constexpr std::uint64_t kMaxRestoreManifestBytes = 100'663'296;

struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

constexpr auto describe_record(json::RecordTag<FileDigest>) {
  using namespace qm::json;
  return record<FileDigest>("FileDigest", Unknown::refuse, member("bytes", &FileDigest::bytes),
                            member("sha256", &FileDigest::sha256));
}

// One destination of a restore: absent `before` means it did not exist, absent `after` that the restore
// removes it.
struct Entry {
  std::string path;  // relative to the data directory, "/"-separated
  std::optional<FileDigest> before;
  std::optional<FileDigest> after;
  friend bool operator==(const Entry&, const Entry&) = default;
};

constexpr auto describe_record(json::RecordTag<Entry>) {
  using namespace qm::json;
  return record<Entry>("Entry", Unknown::refuse, member("path", &Entry::path), member("before", &Entry::before),
                       member("after", &Entry::after));
}

// "ready.json". Named apart from the restore fact's Manifest of restore/facts/fact_chunks.h; its JSON texts
// say "struct Manifest".
struct RestoreFileManifest {
  std::uint8_t version = kRestoreFileManifestVersion;
  std::string id;  // the journal id, the name of the journal directory
  std::vector<Entry> entries;
  friend bool operator==(const RestoreFileManifest&, const RestoreFileManifest&) = default;
};

constexpr auto describe_record(json::RecordTag<RestoreFileManifest>) {
  using namespace qm::json;
  return record<RestoreFileManifest>("Manifest", Unknown::refuse, member("version", &RestoreFileManifest::version),
                                     member("id", &RestoreFileManifest::id),
                                     member("entries", &RestoreFileManifest::entries));
}

// Compact JSON, members in declaration order, absent digests as null.
std::string encode_restore_file_manifest(const RestoreFileManifest& manifest);

// The manifest of the bytes of "ready.json" (object or array forms, whole-input rule); throws
// json::DecodeError with the decoder's text, position suffix included.
RestoreFileManifest decode_entries_manifest_json(std::string_view text);

}  // namespace qm::restore
