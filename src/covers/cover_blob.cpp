/*
 * Builds the key of a book's cover and hands the image bytes with their type to the blob store
 * under it, keeping only the hash from the result.
 */
#include "covers/cover_blob.h"

#include "blobs/blob_store.h"

namespace qm::covers {

std::string cover_blob_key(std::string_view book_id) {
  std::string key(kCoverKeyPrefix);
  key += book_id;
  return key;
}

std::string store_cover_blob(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                             const CoverImage& image, FileSystem& fs) {
  return blobs::store_blob_bytes(conn, data_dir, cover_blob_key(book_id), image.mime, image.bytes, fs).sha256;
}

}  // namespace qm::covers
