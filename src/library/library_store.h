// The library store: the direct writes and reads of the `books` and `collections` projection tables that
// the web application makes besides the events the projector applies. library_put_book writes one whole
// book row and brings its cover into the blob store; collections are created, renamed and listed; books
// whose files share a digest are grouped. None of them appends a domain event.
//
// Each function takes the connection of a caller who holds the `Db` lock for the whole call (the cover
// file of library_put_book is written under it too) and opens no transaction. Failures are the mapped
// database and file errors of the query frame and the blob store.
#pragma once

#include <filesystem>
#include <vector>

#include "core/sqlite.h"
#include "library/library_records.h"

namespace qm::library {

// Decides the cover and upserts the 19 columns of the row (every column but progress_observed_at, on
// insert and on conflict alike, created_at included). The cover is "ready" under "cover:" + id when a live
// blob with its file exists there (coverUrl is then not looked at), or when coverUrl is a Base64 image
// data URL that normalises and is stored there first; otherwise "unchecked" with no key, which is no
// failure. The incoming coverStatus, coverBlobKey, coverLocal and coverVersion are not used. A failed blob
// lookup or cover store writes no row; a failed upsert leaves a stored cover in place.
void put_library_book(sql::Connection& conn, const std::filesystem::path& data_dir, const LibraryBook& book);

// Creates the collection, or renames it keeping its created_at.
void put_collection(sql::Connection& conn, const Collection& collection);
// Every collection, in the order SQLite yields them.
std::vector<Collection> list_collections(sql::Connection& conn);

// Books whose book file blob (matched by key, deleted or not) has a non-empty digest that two or more
// books share: groups by ascending digest, members by created_at then id, so each group starts with its
// oldest book. The digests are not part of the answer.
std::vector<DuplicateBookGroup> duplicate_book_groups(sql::Connection& conn);

}  // namespace qm::library
