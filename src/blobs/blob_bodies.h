// The storage-side bodies of the five whole-blob commands (`put_blob`, `get_blob`, `get_blob_info`,
// `get_blob_range`, `delete_blob`). Each runs on the blocking pool, locks `Db` for the whole store call,
// and returns the store function's value or its CommandError unchanged (a poisoned lock is "db/error").
// The session bodies are in blob_sessions.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "blobs/blob_records.h"
#include "db/data_dir.h"
#include "db/db.h"

namespace qm::blobs {

BlobDigest put_blob_blocking(storage::Db& db, const storage::DataDir& data_dir, std::string_view key,
                             std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> get_blob_blocking(storage::Db& db, const storage::DataDir& data_dir, std::string_view key);
// The resolved blob without its path; nothing when the blob is not live.
std::optional<BlobInfo> get_blob_info_blocking(storage::Db& db, const storage::DataDir& data_dir,
                                               std::string_view key);
std::vector<std::uint8_t> get_blob_range_blocking(storage::Db& db, const storage::DataDir& data_dir,
                                                  std::string_view key, std::uint64_t offset, std::uint64_t length);
void delete_blob_blocking(storage::Db& db, const storage::DataDir& data_dir, std::string_view key);

}  // namespace qm::blobs
