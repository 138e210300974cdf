/*
 * Runs each store function inside db.with(), which supplies the connection, and adds the data
 * directory's path to the caller's arguments. The key, the type and the bytes are passed on as
 * views, so the caller's buffers must stay alive until the call returns.
 */
#include "blobs/blob_bodies.h"

#include "blobs/blob_store.h"

namespace qm::blobs {

BlobDigest put_blob_blocking(storage::Db& db, const storage::DataDir& data_dir, std::string_view key,
                             std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes) {
  return db.with([&](sql::Connection& conn) { return store_blob_bytes(conn, data_dir.path(), key, mime_type, bytes); });
}

std::vector<std::uint8_t> get_blob_blocking(storage::Db& db, const storage::DataDir& data_dir, std::string_view key) {
  return db.with([&](sql::Connection& conn) { return read_blob_bytes(conn, data_dir.path(), key); });
}

std::optional<BlobInfo> get_blob_info_blocking(storage::Db& db, const storage::DataDir& data_dir,
                                               std::string_view key) {
  // The return type is spelled out because the two returns, nullopt and the info, have different
  // types. An absent blob is thus an empty answer here, not an error of this function.
  return db.with([&](sql::Connection& conn) -> std::optional<BlobInfo> {
    const std::optional<ResolvedBlob> blob = resolve_blob_file(conn, data_dir.path(), key);
    if (!blob) return std::nullopt;
    return blob->info();
  });
}

std::vector<std::uint8_t> get_blob_range_blocking(storage::Db& db, const storage::DataDir& data_dir,
                                                  std::string_view key, std::uint64_t offset, std::uint64_t length) {
  return db.with([&](sql::Connection& conn) { return read_blob_range(conn, data_dir.path(), key, offset, length); });
}

void delete_blob_blocking(storage::Db& db, const storage::DataDir& data_dir, std::string_view key) {
  db.with([&](sql::Connection& conn) { delete_blob_object(conn, data_dir.path(), key); });
}

}  // namespace qm::blobs
