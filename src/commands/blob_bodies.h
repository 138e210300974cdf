// The blocking bodies of the blob commands that lock `Db`: the five whole-blob commands (`put_blob`,
// `get_blob`, `get_blob_info`, `get_blob_range`, `delete_blob`) and the two session steps that reach the
// store (`blob_write_commit`, `blob_read_open`). Each runs on the blocking pool, locks `Db` for the whole
// store call, and returns the store function's value or its CommandError unchanged (a poisoned lock is
// "db/error"). The session steps that only touch their table are in blobs/blob_sessions.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "blobs/blob_records.h"
#include "blobs/blob_sessions.h"
#include "core/file_system.h"
#include "db/data_dir.h"
#include "db/db.h"

namespace qm::commands {

using blobs::BlobDigest;
using blobs::BlobInfo;

BlobDigest put_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key,
                             std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> get_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key);
// The resolved blob without its path; nothing when the blob is not live.
std::optional<BlobInfo> get_blob_info_blocking(db::Db& db, const db::DataDir& data_dir,
                                               std::string_view key);
std::vector<std::uint8_t> get_blob_range_blocking(db::Db& db, const db::DataDir& data_dir,
                                                  std::string_view key, std::uint64_t offset, std::uint64_t length);
void delete_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key);


// Takes the key's buffer out of the write sessions ("internal" "blob_write_commit: no open session for
// <key>") and stores it with store_blob_bytes under `Db`, through `fs`. The session is gone whatever the
// store's outcome.
BlobDigest blob_write_commit_blocking(blobs::BlobWriteSessions& writes, db::Db& db,
                                      const db::DataDir& data_dir, std::string_view key,
                                      std::optional<std::string_view> mime_type,
                                      FileSystem& fs = posix_file_system());

// Reads the whole blob under `Db`; when it has at least one byte, makes it the key's read session
// (replacing an earlier one) and answers its length. An absent or empty blob answers 0 and leaves the
// table as it was. A failure of the read touches no session.
std::uint64_t blob_read_open_blocking(blobs::BlobReadSessions& reads, db::Db& db,
                                      const db::DataDir& data_dir, std::string_view key);

}  // namespace qm::commands
