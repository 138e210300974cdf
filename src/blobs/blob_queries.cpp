/*
 * Reads digests, sizes and places from the blob_objects rows not marked deleted, so a key whose
 * row is marked deleted answers just like one without a row. The digest and range lookups forward
 * to query_blob_sha256 and share its answer.
 */
#include "blobs/blob_queries.h"

#include "db/query.h"

namespace qm::blobs {

std::optional<std::string> query_blob_sha256(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_cached_statement(conn, "SELECT sha256 FROM blob_objects WHERE key=?1 AND deleted_at IS NULL");
  std::optional<std::optional<std::string>> row =
      db::query_row_optional(*st, {key}, [](const db::Row& r) { return r.optional_text(0); });
  // The outer optional is empty without a live row, the inner one when the row's sha256 is NULL;
  // both come back as nullopt, so a caller cannot tell them apart.
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::optional<std::string> query_blob_sha256_for_digest(sql::Connection& conn, std::string_view key) {
  return query_blob_sha256(conn, key);
}

std::optional<std::string> query_blob_sha256_for_range(sql::Connection& conn, std::string_view key) {
  return query_blob_sha256(conn, key);
}

// Stricter than query_blob_sha256: a live row whose storage_uri is NULL does not match here.
StoredBlobDigest query_stored_blob_digest(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_statement(conn,
                                       "SELECT sha256, byte_size FROM blob_objects\n"
                                       "WHERE key = ?1 AND deleted_at IS NULL AND storage_uri IS NOT NULL");
  return db::query_row(st, {key},
                            [](const db::Row& r) { return StoredBlobDigest{r.text(0), r.integer(1)}; });
}

void for_each_live_blob_row(sql::Connection& conn, const std::function<void(LiveBlobRow&)>& visit) {
  sql::Statement rows = db::prepare_statement(
      conn, "SELECT key,storage_uri,byte_size,sha256 FROM blob_objects WHERE deleted_at IS NULL ORDER BY key");
  // The SELECT is still open while visit runs, so rows that visit changes through this connection
  // may or may not show in later steps.
  while (rows.step()) {
    const db::Row row(rows);
    LiveBlobRow live{row.text(0), row.optional_text(1), row.optional_integer(2), row.optional_text(3)};
    visit(live);
  }
}

}  // namespace qm::blobs
