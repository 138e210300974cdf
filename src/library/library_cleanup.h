// Removal cleanup: a book's two blobs, its book file ("bookfile:" + id) and its cover ("cover:" + id),
// outlive its row in `books`. When the row is deleted (a removal, a merge, any delete) a trigger enters
// the book in `book_removal_cleanup`; the web application pages those entries and releases them, and every
// start releases what it can by itself. A release is refused while the projections are stale, for a
// current book, and for a merged book whose keeper still exists.
//
// list_removal_cleanup and release_book_files take the connection of a caller who holds the `Db` lock for
// the whole call; the release runs in a transaction of its own and removes the blob files only after it
// has committed, so a rolled-back release never leaves a live row whose file is gone.
// resume_book_file_cleanup takes `Db` itself and locks it once per page and once per release, so commands
// interleave with it. Failures are CommandErrors.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/db.h"
#include "json/record.h"
#include "library/library_listing_rows.h"

namespace qm::library {

// The log target of the release failures of the start-up pass.
inline constexpr std::string_view kLibraryCleanupTarget = "quire_mark_desktop_lib::storage::library_cleanup";
inline constexpr std::uint64_t kMaxRemovalCleanupLimit = 100;

// "bookfile:" + id.
std::string book_file_blob_key(std::string_view book_id);
// The blobs a book owns, in the order they are released: its book file, then its cover.
std::array<std::string, 2> book_blob_keys(std::string_view book_id);

struct RemovalCleanupPage {
  std::vector<library::RemovalCleanupEntry> items;
  std::optional<std::string> next_cursor;  // the bookId of the last item when more follow
};

constexpr auto describe_record(json::RecordTag<RemovalCleanupPage>) {
  using namespace qm::json;
  using P = RemovalCleanupPage;
  return record<P>("RemovalCleanupPage", Unknown::ignore, member("items", &P::items),
                   member_default("nextCursor", &P::next_cursor));
}

// The pending entries whose book has no row, by ascending book id, strictly after `after`.
// "library/invalid-cleanup-query" for a limit outside 1..100 or an `after` that breaks the book id rule
// (checked first), then "library/cleanup-stale" while the projections are stale.
RemovalCleanupPage list_removal_cleanup(sql::Connection& conn, std::optional<std::string_view> after,
                                        std::uint64_t limit);

// In one transaction: refuses while the projections are stale, then checks every id before anything is
// deleted ("library/book-reappeared" for a current book, "library/cleanup-stale" for a merged book whose
// keeper exists), then deletes each id's two blobs and its cleanup entry. Ids need not be pending; an
// empty list commits nothing and succeeds. The files go once the transaction has committed.
void release_book_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                        std::span<const std::string> ids);

// The start-up pass: pages of 100 entries, each entry released on its own. A failed release is logged
// (warn, kLibraryCleanupTarget, "book file cleanup remains pending: [code] message") and skipped; a
// failed page or a poisoned lock ends the pass with that error.
void resume_book_file_cleanup(db::Db& db, const std::filesystem::path& data_dir);

// The reply of library_list_removal_cleanup.
std::string encode_removal_cleanup_page_json(const RemovalCleanupPage& page);

}  // namespace qm::library
