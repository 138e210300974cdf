// The shared lookups over the blob registry that other subsystems read: the digest of a live blob (book
// context, book content version, annotation source check), the digest and size of a live stored blob (the
// import task), and the walk over every live row (the backup capture, its preflight and a restore
// target's inventory). Fixed statements, parameters bound; run on the connection the caller
// holds (the `Db` lock), no transaction of their own. Failures are the query frame's CommandErrors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::blobs {

// "SELECT sha256 FROM blob_objects WHERE key=?1 AND deleted_at IS NULL": the digest, absent when there
// is no live row or its digest is NULL. The three names are the three callers' uses of one statement.
std::optional<std::string> query_blob_sha256(sql::Connection& conn, std::string_view key);
std::optional<std::string> query_blob_sha256_for_digest(sql::Connection& conn, std::string_view key);
std::optional<std::string> query_blob_sha256_for_range(sql::Connection& conn, std::string_view key);

struct StoredBlobDigest {
  std::string sha256;
  std::int64_t byte_size = 0;
};

// The digest and size of the live stored blob of a key. No row, a NULL sha256 or a NULL byte_size all
// fail ("db/error" with the frame's text), like every other failure of the statement.
StoredBlobDigest query_stored_blob_digest(sql::Connection& conn, std::string_view key);

// One live row of the registry as stored: every column but the key may be NULL.
struct LiveBlobRow {
  std::string key;
  std::optional<std::string> storage_uri;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> sha256;
};

// "SELECT key,storage_uri,byte_size,sha256 FROM blob_objects WHERE deleted_at IS NULL ORDER BY key": each
// row handed to `visit` as it is read, which may take its values. A NULL key fails like the frame's other
// type errors; whatever `visit` throws ends the walk.
void for_each_live_blob_row(sql::Connection& conn, const std::function<void(LiveBlobRow&)>& visit);

}  // namespace qm::blobs
