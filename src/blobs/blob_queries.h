// The shared single-row lookups over the blob registry that other subsystems read: the digest of a live
// blob (book context, book content version, annotation source check) and the digest and size of a live
// stored blob (the import task). Fixed statements, parameters bound; run on the connection the caller
// holds (the `Db` lock), no transaction of their own. Failures are the query frame's CommandErrors.
#pragma once

#include <cstdint>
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

}  // namespace qm::blobs
