// The page's writes of a whole blob, put_blob and delete_blob: the key is checked first, refused when
// the page may not write it, and only then is `Db` taken, for the whole store call. Each runs on the
// blocking pool and returns the store function's value or its CommandError unchanged (a poisoned lock
// is "db/error").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "blobs/blob_records.h"
#include "db/data_dir.h"
#include "db/db.h"

namespace qm::blobs {

// check_writable_blob_key, then store_blob_bytes under `Db`.
BlobDigest put_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key,
                             std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes);
// check_writable_blob_key, then delete_blob_object under `Db`.
void delete_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key);

}  // namespace qm::blobs
