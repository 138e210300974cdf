// Import ownership: every import id is owned by the run of the program that began it, so that files an
// import wrote before its book row existed never belong to nobody. begin_book_import claims a fresh id for
// a run (a row of `book_import_cleanup`); the insertion of the book's row releases the claim by trigger;
// finish_book_import closes a claim that is still open and, when no book row came, releases the id's
// blobs and removes its leftover files; at start-up recover_interrupted_imports finishes the claims that
// earlier runs left open, in the name of their own owner.
//
// begin_book_import and finish_book_import take the connection of a caller who holds the `Db` lock for
// the whole call and open no transaction of their own (the release they may call runs its own).
// recover_interrupted_imports takes `Db` itself and locks it once per page and once per row. Failures are
// CommandErrors.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/db.h"
#include "library/library_listing_rows.h"

namespace qm::library {

// The log target of the row failures of the recovery.
inline constexpr std::string_view kImportCleanupTarget = "quire_mark_desktop_lib::storage::import_cleanup";

// For each key in order, the key's blob file in the data directory's "blobs" folder and its ".tmp"
// staging name: two paths per key.
std::vector<std::filesystem::path> collect_blob_paths(const std::filesystem::path& data_dir,
                                                      std::span<const std::string> keys);
// The four paths a write of an import's blobs can leave behind: the book file and its staging name, then
// the cover and its staging name.
std::vector<std::filesystem::path> import_blob_paths(const std::filesystem::path& data_dir, std::string_view book_id);

// Claims `book_id` for `owner`. The id must parse as a UUID in one of its standard forms (used unchanged
// afterwards): "library/invalid-query" "Import ID must be a fresh UUID". A book, an alias on either side,
// or a book file or cover blob row, deleted or not, gives "library/book-reappeared" "Import ID already
// owns data"; an entry of any kind at one of the four import paths (links not followed) "Import ID already
// has files". An existing claim fails the insert ("db/error").
void begin_book_import(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                       std::string_view owner);

// Closes the claim of `owner` on `book_id`; nothing happens without one. "library/cleanup-stale" "Import
// cleanup requires current projections" while the projections are stale. When the book row never came, the
// id's blobs are released (release_book_files, whose refusals pass on: a file a row named goes once that
// commit is on disk) and the rest of its four paths (the staging names, a file no row names) removed
// before the claim is deleted; any failure keeps the claim.
void finish_book_import(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                        std::string_view owner);

// One page of the claims of other owners after `after` (book id order, 100 at most).
std::vector<library::ImportCleanupRow> read_interrupted_import_page(sql::Connection& conn, std::string_view owner,
                                                                    std::string_view after);

// Finishes every claim that an owner other than `current_owner` left, page by page. A row that fails is
// logged (warn, kImportCleanupTarget, "Interrupted import cleanup remains pending: [code] message") and
// stays for the next start; a failed page or a poisoned lock ends the recovery with that error.
void recover_interrupted_imports(db::Db& db, const std::filesystem::path& data_dir,
                                 std::string_view current_owner);

}  // namespace qm::library
