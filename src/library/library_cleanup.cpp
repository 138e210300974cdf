/*
 * Lists the removed books whose files still await release, and releases them.
 * resume_book_file_cleanup drives the other two: list_removal_cleanup gives it a page and a
 * cursor, and release_book_files takes the entries one by one. The database rows go inside a
 * transaction, while the files wait in a BlobFileRemovals until it has ended well.
 */
#include "library/library_cleanup.h"

#include "blobs/blob_file_removals.h"
#include "core/command_error.h"
#include "core/log.h"
#include "core/transaction.h"
#include "covers/cover_blob.h"
#include "db/query.h"
#include "events/projection_state.h"
#include "json/encode.h"
#include "library/book_id.h"

namespace qm::library {

namespace {

CommandError cleanup_stale() {
  return CommandError::library_cleanup_stale("Wait for projection recovery before releasing book files");
}

// The statement must be a SELECT EXISTS with the id as ?1: that form yields one row even when
// nothing matches, so query_row has a row to read.
bool id_exists(sql::Connection& conn, std::string_view sql, std::string_view id) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, sql);
  return db::query_row(*st, {id}, [](const db::Row& r) { return r.boolean(0); });
}

}  // namespace

std::string book_file_blob_key(std::string_view book_id) { return "bookfile:" + std::string(book_id); }

std::array<std::string, 2> book_blob_keys(std::string_view book_id) {
  return {book_file_blob_key(book_id), covers::cover_blob_key(book_id)};
}

RemovalCleanupPage list_removal_cleanup(sql::Connection& conn, std::optional<std::string_view> after,
                                        std::uint64_t limit) {
  // The upper bound also keeps limit + 1 below from wrapping to 0.
  if (limit < 1 || limit > kMaxRemovalCleanupLimit || (after && !is_valid_book_id(*after)))
    throw CommandError::library_invalid_cleanup_query("Expected limit 1-100 and an optional book ID cursor");
  if (events::projections_stale(conn)) throw cleanup_stale();
  sql::CachedStatement st = db::prepare_cached_statement(conn, library::kRemovalCleanupPageSql);
  RemovalCleanupPage page;
  // One row past the limit tells whether another page follows.
  page.items = db::query_rows(*st, {after, limit + 1}, library::map_removal_cleanup_row, limit + 1);
  // With limit 2 and entries a, b, c, three rows come back: c is dropped and b becomes the cursor,
  // so the next page starts at c. Exactly two rows leave the cursor empty and end the paging.
  if (page.items.size() > limit) {
    page.items.pop_back();
    page.next_cursor = page.items.back().book_id;
  }
  return page;
}

void release_book_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                        std::span<const std::string> ids) {
  // Declared outside the transaction so that it outlives it; when the transaction throws,
  // remove_files is never reached.
  blobs::BlobFileRemovals removals;
  sql::in_deferred_transaction(conn, [&] {
    if (events::projections_stale(conn)) throw cleanup_stale();
    // Every id is checked before the first deletion, so a refused release changes nothing.
    for (const std::string& id : ids) {
      if (id_exists(conn, "SELECT EXISTS(SELECT 1 FROM books WHERE id=?1)", id))
        throw CommandError::library_book_reappeared("Refusing to release files belonging to a current book");
      // The join on books makes an alias count only while its keeper has a row.
      if (id_exists(conn,
                    "SELECT EXISTS(SELECT 1 FROM book_aliases a JOIN books b ON b.id=a.keep_id WHERE a.merged_id=?1)",
                    id))
        throw CommandError::library_cleanup_stale("Merged assets remain pinned while their keeper exists");
    }
    for (const std::string& id : ids) {
      for (const std::string& key : book_blob_keys(id)) removals.detach(conn, data_dir, key);
      // Goes in the same transaction as the blob rows, so a failed release keeps its entry for a
      // later pass.
      db::execute_cached(conn, "DELETE FROM book_removal_cleanup WHERE book_id=?1", {id});
    }
  });
  removals.remove_files();
}

void resume_book_file_cleanup(db::Db& db, const std::filesystem::path& data_dir) {
  std::optional<std::string> cursor;
  for (;;) {
    const RemovalCleanupPage page = db.with([&](sql::Connection& conn) {
      return list_removal_cleanup(conn, cursor, kMaxRemovalCleanupLimit);
    });
    for (const library::RemovalCleanupEntry& entry : page.items) {
      // A poisoned lock throws from `with` itself and ends the pass; a failed release is only logged.
      db.with([&](sql::Connection& conn) {
        try {
          // One id per call, so a refusal rolls back this book alone.
          release_book_files(conn, data_dir, std::span(&entry.book_id, 1));
        } catch (const CommandError& e) {
          log::warn(kLibraryCleanupTarget, "book file cleanup remains pending: {}", e.display());
        }
      });
    }
    if (!page.next_cursor) return;
    // Moves past entries that failed as well; they are still in the table, and reading from the
    // same place would return them forever.
    cursor = page.next_cursor;
  }
}

std::string encode_removal_cleanup_page_json(const RemovalCleanupPage& page) { return json::encode_json_text(page); }

}  // namespace qm::library
