// A real database in a temporary data directory for the library tests (the blob tests' fixture), with
// writers of raw `books` and `blob_objects` rows (so that the tests can store what no command would) and readers of the stored row.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "db/query.h"
#include "library/library_records.h"
#include "support/blob_test_support.h"

namespace qm::library::testing {

// The columns library_put_book writes, as stored, plus progress_observed_at.
struct StoredBook {
  std::string title;
  std::optional<std::string> mime_type;
  std::string cover_status;
  std::optional<std::string> cover_blob_key;
  std::string created_at;
  std::optional<std::string> progress_json;
  std::int64_t starred = 0;
  std::optional<std::int64_t> spoiler_sensitive;
  std::optional<std::int64_t> progress_observed_at;
  double progress_percent = 0;
};

// The blob tests' database, with the library's rows on top.
class LibraryDatabase : public blobs::testing::BlobDatabase {
 protected:
  // A row with the NOT NULL columns filled in.
  void insert_book(std::string_view id, std::string_view created_at = "2024-01-01T00:00:00.000Z") {
    exec(fmt::format("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
                     "VALUES ('{0}', 'Title {0}', 'Author', 'epub', '{0}.epub', 100, '{1}', '{1}')",
                     id, created_at));
  }
  // A blob row without a file: `sha` and `storage_uri` are SQL literals.
  void insert_blob(std::string_view key, std::string_view sha = "NULL", std::string_view storage_uri = "NULL",
                   bool deleted = false) {
    exec(fmt::format("INSERT INTO blob_objects (key, kind, sha256, storage_uri, created_at, deleted_at) "
                     "VALUES ('{}', 'k', {}, {}, 'x', {})",
                     key, sha, storage_uri, deleted ? "'gone'" : "NULL"));
  }

  std::optional<StoredBook> stored_book(std::string_view id) {
    auto st = db::prepare_statement(conn(),
                                         "SELECT title, mime_type, cover_status, cover_blob_key, created_at, "
                                         "progress_json, starred, spoiler_sensitive, progress_observed_at, "
                                         "progress_percent FROM books WHERE id = ?1");
    return db::query_row_optional(st, {id}, [](const db::Row& r) {
      return StoredBook{r.text(0),         r.optional_text(1),    r.text(2),
                        r.optional_text(3), r.text(4),             r.optional_text(5),
                        r.integer(6),       r.optional_integer(7), r.optional_integer(8),
                        r.real(9)};
    });
  }

  std::int64_t count(std::string_view sql) {
    auto st = db::prepare_statement(conn(), sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
};

// A book with the required members and the given id.
inline LibraryBook sample_book(std::string id) {
  LibraryBook b;
  b.id = std::move(id);
  b.title = "Title";
  b.author = "Author";
  b.format = "epub";
  b.file_name = "book.epub";
  b.mime_type = "application/epub+zip";
  b.file_size = 1234;
  b.created_at = "2024-02-01T10:00:00.000Z";
  b.updated_at = "2024-02-02T10:00:00.000Z";
  b.progress_percent = 12.5;
  b.reading_status = "reading";
  return b;
}

}  // namespace qm::library::testing
