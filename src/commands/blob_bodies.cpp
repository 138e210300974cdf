#include "commands/blob_bodies.h"

#include "blobs/blob_store.h"
#include "blobs/private_blob_keys.h"

namespace qm::commands {

using blobs::BlobReadSessions;
using blobs::BlobWriteSessions;
using blobs::ResolvedBlob;
using blobs::check_writable_blob_key;
using blobs::delete_blob_object;
using blobs::read_blob_bytes;
using blobs::read_blob_range;
using blobs::resolve_blob_file;
using blobs::store_blob_bytes;
using blobs::store_hashed_blob_file;
using blobs::store_hashed_blob_pieces;

BlobDigest put_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key,
                             std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes) {
  check_writable_blob_key(key);
  return db.with([&](sql::Connection& conn) { return store_blob_bytes(conn, data_dir.path(), key, mime_type, bytes); });
}

std::vector<std::uint8_t> get_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key) {
  return db.with([&](sql::Connection& conn) { return read_blob_bytes(conn, data_dir.path(), key); });
}

std::optional<BlobInfo> get_blob_info_blocking(db::Db& db, const db::DataDir& data_dir,
                                               std::string_view key) {
  return db.with([&](sql::Connection& conn) -> std::optional<BlobInfo> {
    const std::optional<ResolvedBlob> blob = resolve_blob_file(conn, data_dir.path(), key);
    if (!blob) return std::nullopt;
    return blob->info();
  });
}

std::vector<std::uint8_t> get_blob_range_blocking(db::Db& db, const db::DataDir& data_dir,
                                                  std::string_view key, std::uint64_t offset, std::uint64_t length) {
  return db.with([&](sql::Connection& conn) { return read_blob_range(conn, data_dir.path(), key, offset, length); });
}

void delete_blob_blocking(db::Db& db, const db::DataDir& data_dir, std::string_view key) {
  check_writable_blob_key(key);
  db.with([&](sql::Connection& conn) { delete_blob_object(conn, data_dir.path(), key); });
}

BlobDigest blob_write_commit_blocking(BlobWriteSessions& writes, db::Db& db, const db::DataDir& data_dir,
                                      std::string_view key, std::optional<std::string_view> mime_type,
                                      FileSystem& fs) {
  // Out of the table before the store: a failed store loses the session, and the web application starts over.
  blobs::BlobWriteBuffer buffer = take_write_session(writes, "blob_write_commit", key);
  // The digest was taken as the chunks arrived: the store writes the content once and hashes nothing.
  const std::string digest = buffer.finish_sha256_hex();
  return db.with([&](sql::Connection& conn) {
    if (buffer.memory_file() >= 0)
      return store_hashed_blob_file(conn, data_dir.path(), key, mime_type, buffer.memory_file(), buffer.size(), digest,
                                    fs);
    return store_hashed_blob_pieces(conn, data_dir.path(), key, mime_type, buffer.pieces(), digest, fs);
  });
}

std::uint64_t blob_read_open_blocking(BlobReadSessions& reads, db::Db& db, const db::DataDir& data_dir,
                                      std::string_view key) {
  std::vector<std::uint8_t> content =
      db.with([&](sql::Connection& conn) { return read_blob_bytes(conn, data_dir.path(), key); });
  return keep_read_session(reads, key, std::move(content));
}

}  // namespace qm::commands
