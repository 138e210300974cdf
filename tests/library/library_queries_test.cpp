/*
 * Runs the library's look-up queries against a new database for each test, with rows written
 * directly by INSERT. Much of it tells kinds of absence apart: no row, a row with a null value, a
 * row marked as deleted, and an alias whose book is gone. The last test needs no database and
 * compares virtual book bindings in memory.
 */
#include "library/library_queries.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "events/projector.h"
#include "support/test_support.h"

namespace qm::library {
namespace {

using testing_support::TempDir;

class LibraryQueries : public ::testing::Test {
 protected:
  LibraryQueries() : db_(db::open_database(tmp_.path() / "data")), conn(db_.connection) {}
  void book(std::string_view id, std::string_view format = "epub", std::string_view created_at = "2024-01-01") {
    conn.exec(fmt::format("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
                          "VALUES ('{0}', 't', 'a', '{1}', 'f', 0, '{2}', '{2}')",
                          id, format, created_at));
  }
  // sha is SQL text, so a digest is passed with its own quotes, as 'ff', and the default writes
  // NULL.
  void blob(std::string_view key, std::string_view sha = "NULL", bool deleted = false) {
    conn.exec(fmt::format("INSERT INTO blob_objects (key, kind, sha256, created_at, deleted_at) VALUES ('{}', 'k', {}, "
                          "'x', {})",
                          key, sha, deleted ? "'gone'" : "NULL"));
  }
  void event(std::string_view id, std::string_view type, std::string_view aggregate_type,
             std::string_view aggregate_id, int wall) {
    // The doubled braces come out of the formatting as {}, an empty JSON payload. Counter and
    // device are the same for each event, so the stamps differ in wall alone.
    conn.exec(fmt::format("INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, "
                          "aggregate_id, payload_json, created_at) VALUES ('{}', '{}', {}, 0, 'd', '{}', '{}', '{{}}', 'x')",
                          id, type, wall, aggregate_type, aggregate_id));
  }
  TempDir tmp_;
  db::OpenedDatabase db_;
  sql::Connection& conn;
};

TEST_F(LibraryQueries, AliasesOfRemovedBooks) {
  book("a");
  // Three cases: m leads to an id without a book, a is itself a book although it also has an
  // alias, and n leads to the existing book a.
  conn.exec("INSERT INTO book_aliases VALUES ('m', 'gone'), ('a', 'x'), ('n', 'a')");
  EXPECT_EQ(query_resolved_book_id(conn, "m"), std::nullopt);
  EXPECT_EQ(query_book_alias_keep_id(conn, "m"), std::nullopt);
  // The projector's resolver follows the alias without asking whether the book exists, so it
  // answers with an id where the two queries above answer nothing.
  EXPECT_EQ(events::resolve_book_alias(conn, "m"), "gone");
  EXPECT_EQ(query_resolved_book_id(conn, "a"), "a");  // a book and a merged id: the book itself
  EXPECT_EQ(query_resolved_book_id(conn, "n"), "a");
  EXPECT_EQ(query_book_alias_keep_id(conn, "n"), "a");
  EXPECT_EQ(query_resolved_book_id(conn, "zz"), std::nullopt);
}

TEST_F(LibraryQueries, BookFileDigests) {
  book("a");
  book("b");
  blob("bookfile:a");
  blob("bookfile:b", "'ff'");
  // The outer optional says whether there is a file row, the inner whether its digest is known.
  // in_place is needed to build a filled outer around an empty inner; passing nullopt alone would
  // give an empty outer, the answer expected for c.
  EXPECT_EQ(query_book_file_sha256(conn, "a"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_EQ(query_book_file_sha256(conn, "b"), std::optional<std::optional<std::string>>("ff"));
  EXPECT_EQ(query_book_file_sha256(conn, "c"), std::nullopt);
}

TEST_F(LibraryQueries, DuplicateBooksBySha256) {
  book("b2", "epub", "2024-01-01");
  book("b1", "epub", "2024-01-01");
  book("b0", "epub", "2025-01-01");
  blob("bookfile:b2", "'d'", true);  // a deleted file blob still counts
  blob("bookfile:b1", "'d'");
  blob("bookfile:b0", "''");
  EXPECT_EQ(query_duplicate_book_by_sha256(conn, "d", std::nullopt), "b1");  // same created_at: smaller id
  EXPECT_EQ(query_duplicate_book_by_sha256(conn, "d", "b1"), "b2");
  // b0 does have an empty digest, yet searching for an empty one finds nothing; otherwise files
  // without a digest would pass as copies of each other.
  EXPECT_EQ(query_duplicate_book_by_sha256(conn, "", std::nullopt), std::nullopt);
}

TEST_F(LibraryQueries, MissingBookFiles) {
  book("v", "virtual");
  EXPECT_EQ(query_first_book_missing_file(conn), std::nullopt);
  book("a");
  blob("bookfile:a", "'x'");
  EXPECT_EQ(query_first_book_missing_file(conn), std::nullopt);
  // A cover marked ready without a key counts as missing too, even though the book file is there;
  // a key with a matching blob row settles it.
  conn.exec("UPDATE books SET cover_status = 'ready', cover_blob_key = NULL WHERE id = 'a'");
  EXPECT_EQ(query_first_book_missing_file(conn), "a");
  conn.exec("UPDATE books SET cover_blob_key = 'cover:a' WHERE id = 'a'");
  blob("cover:a");
  EXPECT_EQ(query_first_book_missing_file(conn), std::nullopt);
  conn.exec("UPDATE blob_objects SET deleted_at = 'now' WHERE key = 'bookfile:a'");
  EXPECT_EQ(query_first_book_missing_file(conn), "a");
  book("c");  // the first by id is named
  EXPECT_EQ(query_first_book_missing_file(conn), "a");
}

TEST_F(LibraryQueries, ExistenceChecks) {
  book("v", "virtual");
  book("a");
  // No book row is made for ev-only: its event alone has to make the id count as existing.
  event("e1", "book.imported", "book", "ev-only", 1);
  EXPECT_TRUE(query_is_virtual_book(conn, "v"));
  EXPECT_FALSE(query_is_virtual_book(conn, "a"));
  EXPECT_TRUE(query_is_virtual_book_for_create(conn, "v"));
  EXPECT_TRUE(query_book_or_events_exist(conn, "a"));
  EXPECT_TRUE(query_book_or_events_exist(conn, "ev-only"));
  EXPECT_FALSE(query_book_or_events_exist(conn, "new"));
  // The five checks are plain functions of one type; a different signature on one of them would
  // stop this list from compiling.
  for (auto* check : {query_book_exists_for_resource, query_book_exists_for_reading, query_book_exists_for_insights,
                      query_book_exists_for_import_cleanup, query_book_exists_for_memory}) {
    EXPECT_TRUE(check(conn, "a"));
    EXPECT_FALSE(check(conn, "zz"));
  }
  conn.exec("INSERT INTO book_aliases VALUES ('m', 'k')");
  blob("cover:c", "NULL", true);
  // One id for each way of being taken: a book, a merged id, an alias target, and a cover row even
  // when it is marked as deleted.
  for (const char* id : {"a", "m", "k", "c"}) EXPECT_TRUE(query_import_id_in_use(conn, id)) << id;
  EXPECT_FALSE(query_import_id_in_use(conn, "fresh"));
  conn.exec("INSERT INTO book_import_cleanup VALUES ('i1', 'me')");
  EXPECT_TRUE(query_import_cleanup_owned(conn, "i1", "me"));
  EXPECT_FALSE(query_import_cleanup_owned(conn, "i1", "you"));
}

TEST_F(LibraryQueries, LookUps) {
  book("a");
  // e4 has a removal type but belongs to a note, and e2 and e3 are of types the lifecycle query
  // does not count, so e1 remains.
  event("e1", "book.imported", "book", "a", 9);
  event("e2", "book.narrativityClassified", "book", "a", 1);
  event("e3", "book.opened", "book", "a", 2);
  event("e4", "book.removed", "note", "a", 3);
  // Newest by insertion order, not by stamp; other aggregate types do not count.
  EXPECT_EQ(query_last_book_lifecycle_event_id(conn, "a"), "e1");
  EXPECT_EQ(query_last_book_classification_event_id(conn, "a"), "e2");
  EXPECT_EQ(query_last_book_lifecycle_event_id(conn, "b"), std::nullopt);
  EXPECT_EQ(query_book_format(conn, "a"), "epub");
  EXPECT_EQ(query_book_format_for_range(conn, "zz"), std::nullopt);
  const auto cls = query_book_classification(conn, "a");
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->narrativity, std::nullopt);
  EXPECT_EQ(cls->spoiler_sensitive, std::nullopt);
  const auto cover = query_book_cover_state(conn, "a");
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->cover_status, "unchecked");
  EXPECT_EQ(query_ready_cover_blob_key(conn, "a"), std::nullopt);
  conn.exec("UPDATE books SET cover_status = 'ready', cover_blob_key = 'cover:a', narrativity = 'narrative', "
            "spoiler_sensitive = 1");
  EXPECT_EQ(query_ready_cover_blob_key(conn, "a"), "cover:a");
  EXPECT_EQ(query_book_classification(conn, "a")->spoiler_sensitive, true);
}

TEST_F(LibraryQueries, VirtualBooksRegistry) {
  EXPECT_EQ(query_virtual_books_registry(conn), std::nullopt);
  EXPECT_FALSE(query_virtual_books_registry_shape(conn).has_value());
  conn.exec("INSERT INTO app_kv VALUES ('quire-mark-virtual-books', '{\"b\":{}}', 'x')");
  EXPECT_EQ(query_virtual_books_registry(conn), "{\"b\":{}}");
  EXPECT_EQ(query_virtual_books_registry_for_preflight(conn), "{\"b\":{}}");
  EXPECT_TRUE(query_virtual_books_registry_shape(conn)->is_object);
  for (const char* value : {"[1]", "not json"}) {
    conn.exec(fmt::format("UPDATE app_kv SET value_json = '{}'", value));
    // An array and a text that is not JSON both yield a shape with its row id, not an error or an
    // empty result.
    const auto shape = query_virtual_books_registry_shape(conn);
    ASSERT_TRUE(shape) << value;
    EXPECT_FALSE(shape->is_object) << value;
    EXPECT_GT(shape->rowid, 0);
  }
}

TEST(VirtualBindings, ContainsComparesAllThreeTexts) {
  const VirtualBinding rss{"rss", "feeds", "https://a"};
  EXPECT_FALSE(binding_list_contains({}, rss));
  // b1 differs from rss in the key alone, so it is b2 that matches. A shared plugin and provider
  // are not enough, and upper and lower case are told apart.
  const std::map<std::string, VirtualBinding> registry{{"b1", {"rss", "feeds", "https://b"}}, {"b2", rss}};
  EXPECT_TRUE(binding_list_contains(registry, rss));
  EXPECT_FALSE(binding_list_contains(registry, {"rss", "feeds", "https://c"}));
  EXPECT_FALSE(binding_list_contains(registry, {"rss", "Feeds", "https://a"}));
  const VirtualBinding copy = copy_virtual_book_fields(rss);
  EXPECT_EQ(copy.plugin_id + copy.provider_id + copy.key, "rssfeedshttps://a");
}

}  // namespace
}  // namespace qm::library
