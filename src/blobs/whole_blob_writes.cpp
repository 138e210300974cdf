#include "blobs/whole_blob_writes.h"

#include "blobs/blob_store.h"
#include "blobs/private_blob_keys.h"

namespace qm::blobs {

BlobDigest put_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key,
                             std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes) {
  check_writable_blob_key(key);
  // Taken here, after the key check: a refused key answers as such even while the lock is poisoned.
  return db.with([&](sql::Connection& conn) { return store_blob_bytes(conn, data_dir.path(), key, mime_type, bytes); });
}

void delete_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key) {
  check_writable_blob_key(key);
  // Taken here, after the key check, as for put_blob_blocking.
  db.with([&](sql::Connection& conn) { delete_blob_object(conn, data_dir.path(), key); });
}

}  // namespace qm::blobs
