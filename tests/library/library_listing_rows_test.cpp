/*
 * Runs the listing queries as SQL against a new database and passes their rows through the
 * matching row converters, so a mismatch between the two shows up. Rows are written with plain
 * INSERT statements, and the database's own triggers act on them, as when deleting a book records
 * its removal. The tests then check which rows a query leaves out and in what order the rest come
 * back.
 */
#include "library/library_listing_rows.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/test_support.h"

namespace qm::library {
namespace {

using testing_support::TempDir;

class LibraryListingRows : public ::testing::Test {
 protected:
  LibraryListingRows() : db_(db::open_database(tmp_.path() / "data")), conn(db_.connection) {}
  void book(std::string_view id, std::string_view created_at = "2024-01-01", std::string_view updated_at = "u") {
    conn.exec(fmt::format("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
                          "VALUES ('{0}', 'T{0}', 'A', 'epub', 'f', 0, '{1}', '{2}')",
                          id, created_at, updated_at));
  }
  // size goes into the SQL as it stands, so the text NULL gives a blob of unknown size, while sha
  // is put in quotes. A blob that is not local keeps its row without a storage location.
  void file(std::string_view book_id, std::string_view sha, std::string_view size = "NULL", bool deleted = false,
            bool local = true) {
    conn.exec(fmt::format("INSERT INTO blob_objects (key, kind, sha256, byte_size, storage_uri, created_at, deleted_at) "
                          "VALUES ('bookfile:{}', 'book_source', '{}', {}, {}, 'x', {})",
                          book_id, sha, size, local ? "'blobs/f'" : "NULL", deleted ? "'gone'" : "NULL"));
  }
  void push(std::string_view book_id, std::string_view state) {
    conn.exec(fmt::format("INSERT INTO blob_sync_state (blob_key, push_state, last_error, updated_at) VALUES "
                          "('bookfile:{}', '{}', NULL, 'x')",
                          book_id, state));
  }
  template <class F>
  auto list(std::string_view sql, db::Params params, F convert) {
    auto st = db::prepare_statement(conn, sql);
    return db::query_rows(st, params, convert);
  }
  // The order of declaration matters: the folder must exist before the database opens in it and
  // must outlast it, and conn refers into db_.
  TempDir tmp_;
  db::OpenedDatabase db_;
  sql::Connection& conn;
};

TEST_F(LibraryListingRows, SyncBacklogOrder) {
  const std::tuple<const char*, const char*, const char*> files[] = {
      {"big", "failed", "1000000000"}, {"tiny", "rejected", "1"},  {"p1", "pending", "5"},
      {"p2", "pending", "50"},         {"pn", "pending", "NULL"},  {"done", "synced", "9"},
  };
  for (const auto& [id, state, size] : files) {
    book(id);
    file(id, "s", size, false, std::string_view(id) != "p1");
    push(id, state);
  }
  // A book file whose book is gone is not listed.
  file("orphan", "s", "7");
  push("orphan", "pending");
  std::vector<std::string> order;
  for (const auto& e : list(kBookSyncBacklogSql, {}, map_book_sync_backlog_row))
    order.push_back(e.book_id + ":" + (e.byte_size ? std::to_string(*e.byte_size) : "null") + ":" +
                    (e.local_bytes ? "local" : "remote"));
  // The rejected upload precedes the failed one, though that is far larger, and the pending ones
  // come last. Among those the larger goes first, 50 before 5, with the unknown size at the end.
  // The synced file is left out.
  EXPECT_EQ(order, (std::vector<std::string>{"tiny:1:local", "big:1000000000:local", "p2:50:local", "p1:5:remote",
                                             "pn:null:local"}));
}

TEST_F(LibraryListingRows, MergeCandidatesAndDuplicateGroups) {
  // b goes in before a with the same date, so a coming first shows that the id breaks the tie.
  book("b", "2024-01-01");
  book("a", "2024-01-01");
  book("c", "2023-01-01");
  book("d");
  book("e");
  file("a", "x");
  file("b", "x");
  file("c", "y");
  file("d", "y", "NULL", true);  // a deleted file does not make a group
  file("e", "");
  std::vector<std::string> ids;
  for (const auto& s : list(kMergeCandidatesSql, {"x"}, map_merge_candidate_row)) ids.push_back(s.id + "/" + s.title);
  EXPECT_EQ(ids, (std::vector<std::string>{"a/Ta", "b/Tb"}));
  const auto groups = list(kDuplicateGroupsSql, {}, map_duplicate_group_row);
  // The two live files with digest x make the only group, shown by a. For y the deleted file does
  // not count, which leaves c alone.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].book_id, "a");
  EXPECT_EQ(groups[0].title, "Ta");
  EXPECT_EQ(groups[0].count, 2);
}

TEST_F(LibraryListingRows, CleanupPagesAndCoverBacklog) {
  conn.exec("INSERT INTO book_import_cleanup VALUES ('i1', 'me'), ('i2', 'other'), ('i3', 'other')");
  std::vector<std::string> imports;
  // The second value is the cursor: i1 sorts before it and i2 equals it, so only i3 is left.
  for (const auto& r : list(kImportCleanupPageSql, {"me", "i2"}, map_import_cleanup_row))
    imports.push_back(r.book_id + "/" + r.owner);
  EXPECT_EQ(imports, (std::vector<std::string>{"i3/other"}));

  book("r1");
  book("r2");
  conn.exec("DELETE FROM books WHERE id IN ('r1', 'r2')");  // the removal trigger records both
  book("r2");                                                // r2 is back in the library
  std::vector<std::string> removed;
  for (const auto& r : list(kRemovalCleanupPageSql, {std::nullopt, 10}, map_removal_cleanup_row))
    removed.push_back(r.book_id + "/" + r.title);
  EXPECT_EQ(removed, (std::vector<std::string>{"r1/Tr1"}));

  book("c1", "x", "2024-01-01");
  book("c2", "x", "2024-02-01");
  book("c3", "x", "2024-03-01");
  // Three ready covers: c1 has a blob row without a location, c2 has no blob row and c3 is stored
  // locally. The first two are listed, latest update first, so February's c2 precedes January's
  // c1. The LIKE keeps r2 out of the update.
  conn.exec("UPDATE books SET cover_status = 'ready', cover_blob_key = 'cover:' || id WHERE id LIKE 'c%';"
            "INSERT INTO blob_objects (key, kind, storage_uri, created_at) VALUES ('cover:c1', 'cover_image', NULL, 'x'),"
            "('cover:c3', 'cover_image', 'blobs/c3', 'x')");
  std::vector<std::string> covers;
  for (const auto& r : list(kCoverBacklogSql, {}, map_cover_backlog_row)) covers.push_back(r.book_id + "/" + r.cover_blob_key);
  EXPECT_EQ(covers, (std::vector<std::string>{"c2/cover:c2", "c1/cover:c1"}));
}

}  // namespace
}  // namespace qm::library
