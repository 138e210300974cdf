/*
 * Stores a book's cover as a blob, finds it again for display, lists the ready covers whose file
 * is absent, and lifts inline data-URL covers into the blob store. The store and the migration
 * both derive the key from the book id, while the lookup follows the key that the books row holds.
 * A newly stored cover is therefore found only once that row names it.
 */
#include "library/cover_store.h"

#include "core/log.h"
#include "covers/cover_blob.h"
#include "covers/cover_normalization.h"
#include "covers/image_data_url.h"
#include "db/database.h"
#include "db/query.h"
#include "db/schema.h"
#include "json/encode.h"
#include "library/library_queries.h"

namespace qm::library {

std::string encode_cover_receipt_json(const std::optional<CoverReceipt>& receipt) {
  return json::encode_json_text(receipt);
}

CoverReceipt store_book_cover(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                              const covers::CoverImage& image) {
  std::string sha256 = covers::store_cover_blob(conn, data_dir, book_id, image);
  return CoverReceipt{covers::cover_blob_key(book_id), std::move(sha256)};
}

std::vector<library::CoverBacklogEntry> list_cover_backlog(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, library::kCoverBacklogSql);
  return db::query_rows(st, {}, &library::map_cover_backlog_row);
}

std::optional<ReadyCover> find_ready_cover(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           std::string_view book_id) {
  std::optional<std::string> key;
  try {
    key = library::query_ready_cover_blob_key(conn, book_id);
  } catch (const CommandError& e) {
    log::warn(kCoversTarget, "cover projection lookup failed: {}", e.message);
    return std::nullopt;
  }
  if (!key) return std::nullopt;
  // The blob lookup has its own handler because its message names the key, which is known only
  // from here on.
  try {
    std::optional<blobs::ResolvedBlob> blob = blobs::resolve_blob_file(conn, data_dir, *key);
    if (!blob) return std::nullopt;
    // The key is moved out only after the lookup has returned, since the handler below still logs
    // it.
    return ReadyCover{std::move(*key), std::move(*blob)};
  } catch (const CommandError& e) {
    log::warn(kCoversTarget, "cover lookup failed for {}: {}", *key, e.display());
    return std::nullopt;
  }
}

void migrate_legacy_cover_urls(sql::Connection& conn, const std::filesystem::path& data_dir) {
  // The statements below name cover_url and cannot be prepared once that column is gone, so this
  // test comes first.
  if (!db::books_have_cover_url(conn)) return;
  sql::Statement select = db::prepare_statement(conn, library::kLegacyCoverSql);
  const std::vector<library::LegacyCoverRow> books = db::query_rows(select, {}, &library::map_legacy_cover_row);
  if (books.empty()) return;
  // Plain statements, not the connection's cache: migration 25 drops the column they name.
  sql::Statement mark_ready = db::prepare_statement(
      conn, "UPDATE books SET cover_status = 'ready', cover_blob_key = ?2, cover_url = NULL WHERE id = ?1");
  sql::Statement mark_unchecked =
      db::prepare_statement(conn, "UPDATE books SET cover_status = 'unchecked', cover_url = NULL WHERE id = ?1");
  // Counts adopted covers as well as decoded ones: with one book whose blob is live, one with a
  // usable URL and one with a broken URL it ends at 2.
  std::size_t lifted = 0;
  for (const library::LegacyCoverRow& book : books) {
    const std::string key = covers::cover_blob_key(book.book_id);
    // A live blob wins and the URL is not even decoded. This also lets a rerun pick up a cover
    // that was stored just before its row update failed.
    bool ready = blobs::resolve_blob_file(conn, data_dir, key).has_value();
    if (!ready) {
      if (const std::optional<covers::CoverImage> decoded = covers::decode_image_data_url(book.cover_url)) {
        if (const std::optional<covers::CoverImage> cover = covers::normalize_cover_image(*decoded)) {
          // At open: a key one letter case from a stored one is stored and logged, never refused.
          (void)blobs::store_legacy_blob_bytes(conn, data_dir, key, cover->mime, cover->bytes);
          ready = true;
        }
      }
    }
    if (ready) {
      db::execute(mark_ready, {book.book_id, key});
      ++lifted;
    } else {
      // The unusable URL is dropped too, so the book leaves the legacy set and later opens do not
      // try it again.
      db::execute(mark_unchecked, {book.book_id});
    }
  }
  log::info(db::kStorageBlobsTarget, "lifted {} inline cover(s) into the blob store", lifted);
}

}  // namespace qm::library
