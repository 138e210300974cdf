// The book list query: every row of `books` joined with the live blob its cover key names, read into
// `LibraryBook` records by column name. library_load runs it whole, library_get_book for one id. The
// statement text sits here next to the row conversion; both run on the caller's connection under its
// `Db` lock and open no transaction.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/query.h"
#include "library/library_records.h"

namespace qm::library {

// 21 columns; the cover counts as local while a live blob row with stored bytes is under cover_blob_key,
// and its digest is the cover's version. No WHERE clause and no ordering: rows come as SQLite yields them.
inline constexpr std::string_view library_book_query =
    "SELECT b.id, b.title, b.author, b.format, b.file_name, b.mime_type, b.file_size, b.cover_status, "
    "b.cover_blob_key, (bo.storage_uri IS NOT NULL) AS cover_local, bo.sha256 AS cover_version, b.created_at, "
    "b.updated_at, b.last_opened_at, b.progress_percent, b.reading_status, b.progress_json, b.starred, "
    "b.collection_id, b.narrativity, b.spoiler_sensitive "
    "FROM books b LEFT JOIN blob_objects bo ON bo.key = b.cover_blob_key AND bo.deleted_at IS NULL";

// The positions of the query's columns, found by name once per statement.
struct LibraryBookColumns {
  int id, title, author, format, file_name, mime_type, file_size, cover_status, cover_blob_key, cover_local,
      cover_version, created_at, updated_at, last_opened_at, progress_percent, reading_status, progress_json,
      starred, collection_id, narrativity, spoiler_sensitive;

  static LibraryBookColumns of(const sql::Statement& st);
};

// One row as a LibraryBook: NULL mime_type reads as "", progress_json as its JSON value (NULL, text that is
// not one JSON value, or anything but white space after it, read as null); starred and spoiler_sensitive
// are true when not 0. A value of an unexpected storage class fails with the query frame's error.
LibraryBook map_library_book_row(const db::Row& row, const LibraryBookColumns& columns);
LibraryBook map_library_book_row(const db::Row& row);

// The stored position parsed leniently: any failure is null.
nlohmann::json parse_stored_progress(std::optional<std::string_view> progress_json);

// Every book (library_load_blocking). The first row that fails to convert fails the whole list.
std::vector<LibraryBook> load_library_books(sql::Connection& conn);
// The reply of library_load: the same bytes as encode_library_books_json(load_library_books(conn)), and the
// same error for a row that fails to convert (which fails it whole). Each row is written straight from its
// columns, the stored position copied in its canonical form without a value tree, so that neither the
// list of books nor a record of one is ever built (for a large library that halves the memory the command
// touches, and most of its time).
std::string write_library_books_json(sql::Connection& conn);
// The book with this id, or none (library_get_book). Merged ids are not resolved here.
std::optional<LibraryBook> query_library_book(sql::Connection& conn, std::string_view book_id);

}  // namespace qm::library
