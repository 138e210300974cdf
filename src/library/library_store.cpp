/*
 * Writes books and collections as upserts, lists collections and groups books whose files share a
 * digest. A book write first settles its cover, which may store a blob, and then writes the row
 * with the status and key that came out of it. No transaction is opened here, so a caller that
 * needs the blob and the row to stand or fall together has to provide one.
 */
#include "library/library_store.h"

#include <optional>
#include <string>

#include "blobs/blob_store.h"
#include "covers/cover_blob.h"
#include "covers/cover_normalization.h"
#include "covers/image_data_url.h"
#include "db/query.h"
#include "json/writer.h"

namespace qm::library {

namespace {

// The key is set exactly when the status is "ready"; the row write relies on the two agreeing.
struct CoverDecision {
  std::string_view status;
  std::optional<std::string> blob_key;
};

// Steps 2 to 6 of the book write: an existing live cover wins, then a data URL that makes a cover.
CoverDecision decide_cover(sql::Connection& conn, const std::filesystem::path& data_dir, const LibraryBook& book) {
  // The key comes from the book id alone; the cover_status and cover_blob_key in the incoming
  // record are not consulted.
  std::string key = covers::cover_blob_key(book.id);
  // Checked before the data URL, so putting a book again with a new cover_url leaves its existing
  // live cover in place.
  if (blobs::resolve_blob_file(conn, data_dir, key)) return {"ready", std::move(key)};
  if (book.cover_url) {
    if (const std::optional<covers::CoverImage> image = covers::decode_image_data_url(*book.cover_url)) {
      if (const std::optional<covers::CoverImage> cover = covers::normalize_cover_image(*image)) {
        covers::store_cover_blob(conn, data_dir, book.id, *cover);
        return {"ready", std::move(key)};
      }
    }
  }
  // Also reached when the data URL cannot be decoded or normalized: an unusable image costs the
  // book its cover but does not fail the write.
  return {kDefaultCoverStatus, std::nullopt};
}

}  // namespace

void put_library_book(sql::Connection& conn, const std::filesystem::path& data_dir, const LibraryBook& book) {
  // Any JSON value is kept as it came, in its compact text; JSON null is no position.
  const std::optional<std::string> progress_json =
      book.progress.is_null() ? std::nullopt : std::optional(json::write_json(book.progress));
  // Runs before the row is written, so a new cover is stored by the time a row marked ready refers
  // to it.
  const CoverDecision cover = decide_cover(conn, data_dir, book);
  // On conflict every column but id is overwritten, so an optional field left out of the record
  // clears the stored value; callers must pass the whole book. The row is updated in place, not
  // deleted and inserted again.
  sql::CachedStatement st = db::prepare_cached_statement(
      conn,
      "INSERT INTO books (id, title, author, format, file_name, mime_type, file_size, cover_status, cover_blob_key, "
      "created_at, updated_at, last_opened_at, progress_percent, reading_status, progress_json, starred, "
      "collection_id, narrativity, spoiler_sensitive) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, author = excluded.author, format = excluded.format, "
      "file_name = excluded.file_name, mime_type = excluded.mime_type, file_size = excluded.file_size, "
      "cover_status = excluded.cover_status, cover_blob_key = excluded.cover_blob_key, "
      "created_at = excluded.created_at, updated_at = excluded.updated_at, last_opened_at = excluded.last_opened_at, "
      "progress_percent = excluded.progress_percent, reading_status = excluded.reading_status, "
      "progress_json = excluded.progress_json, starred = excluded.starred, collection_id = excluded.collection_id, "
      "narrativity = excluded.narrativity, spoiler_sensitive = excluded.spoiler_sensitive");
  // The values must stay in the order of ?1 to ?19. An absent starred is stored as false, while an
  // absent spoiler_sensitive is passed on as absent.
  db::execute(*st, {book.id, book.title, book.author, book.format, book.file_name, book.mime_type, book.file_size,
                         cover.status, cover.blob_key, book.created_at, book.updated_at, book.last_opened_at,
                         book.progress_percent, book.reading_status, progress_json, book.starred.value_or(false),
                         book.collection_id, book.narrativity, book.spoiler_sensitive});
}

// A second put with the same id changes the name only; the first created_at stays.
void put_collection(sql::Connection& conn, const Collection& collection) {
  sql::CachedStatement st = db::prepare_cached_statement(
      conn,
      "INSERT INTO collections (id, name, created_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name");
  db::execute(*st, {collection.id, collection.name, collection.created_at});
}

std::vector<Collection> list_collections(sql::Connection& conn) {
  // There is no ORDER BY, so callers must not rely on the order of the result.
  sql::CachedStatement st = db::prepare_cached_statement(conn, "SELECT id, name, created_at FROM collections");
  return db::query_rows(*st, {}, [](const db::Row& row) {
    return Collection{row.text(0), row.text(1), row.text(2)};
  });
}

std::vector<DuplicateBookGroup> duplicate_book_groups(sql::Connection& conn) {
  // The subquery keeps digests found on at least two books, so each group has two or more entries.
  // Deleted blobs are not filtered out. Sorting by digest first is what puts the members of a
  // group next to each other for the pass below.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT bo.sha256, b.id, b.created_at FROM books b "
      "JOIN blob_objects bo ON bo.key = 'bookfile:' || b.id "
      "WHERE bo.sha256 IS NOT NULL AND bo.sha256 != '' "
      "AND bo.sha256 IN (SELECT bo2.sha256 FROM books b2 "
      "JOIN blob_objects bo2 ON bo2.key = 'bookfile:' || b2.id "
      "WHERE bo2.sha256 IS NOT NULL AND bo2.sha256 != '' "
      "GROUP BY bo2.sha256 HAVING COUNT(*) > 1) "
      "ORDER BY bo.sha256, b.created_at, b.id");
  struct DigestRow {
    std::string digest;
    DuplicateBookEntry entry;
  };
  std::vector<DigestRow> rows = db::query_rows(st, {}, [](const db::Row& row) {
    return DigestRow{row.text(0), DuplicateBookEntry{row.text(1), row.text(2)}};
  });
  // One pass: a row with the digest of the group being built joins it, any other opens a new group.
  std::vector<DuplicateBookGroup> groups;
  // Points into rows, which is not resized during the loop, and only the entry is moved out, so
  // the digest stays readable for the next comparison. Digests a, a, b, b give two groups of two.
  const std::string* current = nullptr;
  for (DigestRow& r : rows) {
    if (current == nullptr || r.digest != *current) groups.emplace_back();
    current = &r.digest;
    groups.back().push_back(std::move(r.entry));
  }
  return groups;
}

}  // namespace qm::library
