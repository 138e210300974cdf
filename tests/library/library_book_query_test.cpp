/*
 * Checks how book rows are read, one by id or all as a list, and how the list is written as JSON
 * straight from the statement. The tests put rows in with SQL, read them through the record path,
 * and then use those records as the reference for the direct writer: the same bytes on good rows,
 * the same error on faulty ones. Two kinds of bad data are kept apart throughout: a stored
 * position that does not parse reads as null, while a value of the wrong type or invalid UTF-8
 * fails the whole read.
 */
#include "library/library_book_query.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "support/library_test_support.h"

namespace qm::library {
namespace {

using testing_support::error_of;

class LibraryBookQuery : public testing::LibraryDatabase {};

// An unknown id is an empty optional, not an error, so callers can tell a missing book from a
// failed query.
TEST_F(LibraryBookQuery, AnEmptyLibraryIsAnEmptyList) {
  EXPECT_TRUE(load_library_books(conn()).empty());
  EXPECT_EQ(query_library_book(conn(), "nope"), std::nullopt);
}

TEST_F(LibraryBookQuery, ReadsEveryColumnOfARow) {
  // Nearly every column gets a value of its own, so that two columns swapped in the mapping would
  // show.
  exec("INSERT INTO books (id, title, author, format, file_name, mime_type, file_size, created_at, updated_at, "
       "last_opened_at, progress_percent, reading_status, progress_json, starred, collection_id, narrativity, "
       "cover_status, cover_blob_key, spoiler_sensitive) VALUES ('b1', 'T', 'A', 'pdf', 'f.pdf', 'application/pdf', "
       "77, 'c', 'u', 'o', 40, 'reading', '{\"cfi\":\"/6\",\"progressPercent\":40}', 3, 'col', 'narrative', 'ready', "
       "'cover:b1', 0)");
  // The digest and the storage path live on the blob row, not the book row: 'abc' comes back below
  // as the cover version, and the path makes the cover local.
  insert_blob("cover:b1", "'abc'", "'blobs/cover%3Ab1'");
  const std::optional<LibraryBook> b = query_library_book(conn(), "b1");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->id, "b1");
  EXPECT_EQ(b->title, "T");
  EXPECT_EQ(b->author, "A");
  EXPECT_EQ(b->format, "pdf");
  EXPECT_EQ(b->file_name, "f.pdf");
  EXPECT_EQ(b->mime_type, "application/pdf");
  EXPECT_EQ(b->file_size, 77);
  EXPECT_EQ(b->cover_status, "ready");
  EXPECT_EQ(b->cover_blob_key, "cover:b1");
  EXPECT_TRUE(b->cover_local);
  EXPECT_EQ(b->cover_version, "abc");
  // No URL is filled in by the query, even for a ready cover with local bytes.
  EXPECT_EQ(b->cover_url, std::nullopt);
  EXPECT_EQ(b->created_at, "c");
  EXPECT_EQ(b->updated_at, "u");
  EXPECT_EQ(b->last_opened_at, "o");
  EXPECT_EQ(b->progress_percent, 40.0) << "an INTEGER reads as a real";
  EXPECT_EQ(b->reading_status, "reading");
  EXPECT_TRUE(json::value_equal(b->progress, json::parse_json(R"({"cfi":"/6","progressPercent":40})")));
  EXPECT_EQ(b->starred, true) << "not zero is true";
  EXPECT_EQ(b->collection_id, "col");
  EXPECT_EQ(b->narrativity, "narrative");
  EXPECT_EQ(b->spoiler_sensitive, false);
  ASSERT_EQ(load_library_books(conn()).size(), 1u);
  // Compares whole records, so the list and the single lookup cannot drift apart in a field that
  // the checks above leave out.
  EXPECT_EQ(load_library_books(conn())[0], *b);
}

TEST_F(LibraryBookQuery, DefaultsOfAFreshRow) {
  insert_book("b1");
  const LibraryBook b = query_library_book(conn(), "b1").value();
  EXPECT_EQ(b.mime_type, "") << "NULL reads as the empty text";
  EXPECT_EQ(b.cover_status, "unchecked");
  EXPECT_EQ(b.cover_blob_key, std::nullopt);
  EXPECT_FALSE(b.cover_local);
  EXPECT_EQ(b.cover_version, std::nullopt);
  EXPECT_TRUE(b.progress.is_null());
  EXPECT_EQ(b.starred, false);
  // This flag has three states: NULL stays empty here, while the stored 0 in the test above reads
  // as false.
  EXPECT_EQ(b.spoiler_sensitive, std::nullopt);
  EXPECT_EQ(b.reading_status, "unread");
}

// The two answers are independent on a live blob: local follows the storage path and version
// follows the digest. A deleted blob gives neither, even though its row still holds both.
TEST_F(LibraryBookQuery, CoverStateComesFromTheLiveBlob) {
  struct Case {
    const char* what;
    const char* sha;
    const char* storage_uri;
    bool deleted;
    bool local;
    std::optional<std::string> version;
  } cases[] = {
      {"live with bytes", "'d1'", "'blobs/x'", false, true, "d1"},
      {"live without bytes", "'d1'", "NULL", false, false, "d1"},
      {"live without a digest", "NULL", "'blobs/x'", false, true, std::nullopt},
      {"deleted", "'d1'", "'blobs/x'", true, false, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "b" + std::to_string(++n);
    insert_book(id);
    exec(fmt::format("UPDATE books SET cover_status = 'ready', cover_blob_key = 'cover:{0}' WHERE id = '{0}'", id));
    insert_blob("cover:" + id, c.sha, c.storage_uri, c.deleted);
    const LibraryBook b = query_library_book(conn(), id).value();
    EXPECT_EQ(b.cover_local, c.local) << c.what;
    EXPECT_EQ(b.cover_version, c.version) << c.what;
    EXPECT_EQ(b.cover_status, "ready") << c.what << ": the stored status is answered as it is";
  }
  insert_book("nob");
  // The loop above always inserts a blob row, so a key that points at nothing needs its own book.
  exec("UPDATE books SET cover_status = 'ready', cover_blob_key = 'cover:nob' WHERE id = 'nob'");
  EXPECT_FALSE(query_library_book(conn(), "nob")->cover_local) << "no blob row at all";
}

// The text must hold exactly one JSON value, with whitespace allowed around it. A second value or
// trailing text makes the whole position null; the part that did parse is not kept.
TEST_F(LibraryBookQuery, StoredPositionsThatAreNotOneJsonValueReadAsNull) {
  struct Case {
    const char* stored;
    const char* want;  // JSON text of the answer
  } cases[] = {
      {"{", "null"},
      {"{\"a\":1} x", "null"},
      {"[1] [2]", "null"},
      {"", "null"},
      {"nul", "null"},
      {" {\"a\":1}\n\t ", "{\"a\":1}"},
      {"7", "7"},
      {"\"text\"", "\"text\""},
      {"1.0", "1.0"},
  };
  insert_book("b");
  for (const Case& c : cases) {
    // The text is bound, not spliced into the SQL, so its quotes and line breaks reach the column
    // unchanged.
    auto st = db::prepare_statement(conn(), "UPDATE books SET progress_json = ?1 WHERE id = 'b'");
    db::execute(st, {std::string_view(c.stored)});
    const LibraryBook b = query_library_book(conn(), "b").value();
    EXPECT_TRUE(json::value_equal(b.progress, json::parse_json(c.want))) << c.stored;
    EXPECT_EQ(b.title, "Title b") << "the rest of the row reads as stored";
  }
}

TEST_F(LibraryBookQuery, AValueOfTheWrongStorageClassFailsTheWholeList) {
  insert_book("good");
  insert_book("bad");
  // SQLite keeps 'big' as text whatever the column's affinity, because it does not look like a
  // number. The read then meets text where it needs an integer.
  exec("UPDATE books SET file_size = 'big' WHERE id = 'bad'");
  // One faulty row costs the caller the whole list, with no partial result, though the good book
  // can still be read by its id below.
  const CommandError e = error_of([&] { load_library_books(conn()); });
  EXPECT_EQ(e.code, "db/error");
  EXPECT_EQ(error_of([&] { query_library_book(conn(), "bad"); }), e);
  EXPECT_TRUE(query_library_book(conn(), "good").has_value());
  // A missing position gives a JSON null, the same answer as one that does not parse.
  EXPECT_EQ(parse_stored_progress(std::nullopt), nullptr);
}

TEST_F(LibraryBookQuery, MapsByColumnName) {
  insert_book("b1");
  // The same columns in another order: the conversion finds them by name.
  auto st = db::prepare_statement(
      conn(),
      "SELECT b.spoiler_sensitive, b.narrativity, b.collection_id, b.starred, b.progress_json, b.reading_status, "
      "b.progress_percent, b.last_opened_at, b.updated_at, b.created_at, NULL AS cover_version, 0 AS cover_local, "
      "b.cover_blob_key, b.cover_status, b.file_size, b.mime_type, b.file_name, b.format, b.author, b.title, b.id "
      "FROM books b");
  const LibraryBook b = db::query_row(st, {}, [](const db::Row& r) { return map_library_book_row(r); });
  // A fresh book has no cover blob, so the constants NULL and 0 in the statement above match what
  // the ordinary query finds for it.
  EXPECT_EQ(b, query_library_book(conn(), "b1").value());
}

// The list is written from the statement's columns without records; its bytes must be those of the
// records written by their description, for every kind of value a row can hold.
TEST_F(LibraryBookQuery, TheListIsTheRecordsWrittenByteForByte) {
  // Together these make 127 nested arrays. One case stores them as they are, and the next wraps
  // them once more for 128, to try both sides of the depth limit.
  const std::string deep_open(127, '['), deep_close(127, ']');
  // Each case pairs a column change with an unrelated position, so one row tests two things. Among
  // the positions are 18446744073709551615 and the number after it, which straddle the unsigned
  // 64-bit limit, and an object that repeats a key.
  struct Case {
    const char* what;
    const char* assignments;                  // SQL, beside the stored position
    // An empty optional binds NULL, which is distinct from the empty text that another case
    // stores. The first case needs the j delimiter because its text contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    std::optional<std::string> progress_json;  // bound as text
  } cases[] = {
      {"a written position", "",
       R"j({"cfi":"epubcfi(/6/4!/4/2/1:0)","currentLocation":12,"href":"c1.xhtml","progressPercent":12.5,"totalLocations":2400})j"},
      {"no position", "", std::nullopt},
      {"texts that need escapes", "title = 'a\"b\\c' || char(9) || char(1) || char(10) || '/' || char(127), "
                                  "author = 'é 😀 ü', file_name = char(13) || char(8) || char(12) || char(31)", "{}"},
      {"a mime type", "mime_type = 'application/pdf'", "null"},
      {"an empty mime type", "mime_type = ''", "7"},
      {"sizes at the edges", "file_size = -5", "\"text\""},
      {"the largest size", "file_size = 9223372036854775807", "1.0"},
      {"the optional texts", "last_opened_at = 'o', collection_id = 'c', narrativity = 'n'", "[]"},
      {"an integer percent", "progress_percent = 40", "[1,2]"},
      {"percents spelled by the number rule", "progress_percent = 0.1", " {\"b\" : 1 ,\n\"a\":[1.50, -0, 1E5]}\t"},
      {"a large percent", "progress_percent = 1e20", R"({"a":1,"a":2})"},
      {"a negative zero percent", "progress_percent = -0.0", R"({"z":{"y":1,"x":[{"b":0,"a":0}]},"a":null})"},
      {"a small percent", "progress_percent = 1.5e-7", R"("\u00e9\/\ud83d\ude00\u001F\"")"},
      {"an infinite percent", "progress_percent = 9e999", "18446744073709551615"},
      {"a truthy flag", "starred = 3, spoiler_sensitive = 1", "18446744073709551616"},
      {"a false spoiler flag", "starred = 0, spoiler_sensitive = 0", "-9223372036854775809"},
      {"a live cover", "cover_status = 'ready', cover_blob_key = 'cover:live'", "{"},
      {"a cover without bytes", "cover_status = 'ready', cover_blob_key = 'cover:empty'", ""},
      {"a deleted cover", "cover_status = 'ready', cover_blob_key = 'cover:gone'", "[1] [2]"},
      {"a cover without a blob row", "cover_status = 'failed', cover_blob_key = 'cover:none'", "nul"},
      {"the deepest position", "", deep_open + deep_close},
      {"a position too deep", "", "[" + deep_open + deep_close + "]"},
      {"a position with trailing text", "", R"({"a":1} x)"},
  };
  // This has to run before the first insert, since it is the only check here of a list without
  // books.
  EXPECT_EQ(write_library_books_json(conn()), "[]");
  // The three blobs are live with a file, live without one, and deleted. The key 'cover:none' gets
  // no row on purpose.
  insert_blob("cover:live", "'d1'", "'blobs/live'");
  insert_blob("cover:empty", "'d2'");
  insert_blob("cover:gone", "'d3'", "'blobs/gone'", true);
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "b" + std::to_string(++n);
    insert_book(id);
    // The comma is added only when there is something to follow it. With "starred = 0" the
    // statement reads SET progress_json = ?1, starred = 0 WHERE id = ?2.
    auto st = db::prepare_statement(
        conn(), fmt::format("UPDATE books SET progress_json = ?1{}{} WHERE id = ?2", *c.assignments ? ", " : "",
                            c.assignments));
    // An update that matched no row would leave a default book behind and the case would pass
    // without testing anything.
    EXPECT_EQ(db::execute(st, {c.progress_json, id}), 1) << c.what;
  }
  const std::string list = write_library_books_json(conn());
  // Both sides must agree even where the position is refused or the percent is infinite; the test
  // fixes no spelling of its own for such values.
  EXPECT_EQ(list, encode_library_books_json(load_library_books(conn())));
  // Every case is a book of the list (the list as a whole is deeper than a reader takes: the deepest
  // position sits two levels down).
  EXPECT_EQ(load_library_books(conn()).size(), std::size(cases));
  // One book at a time, so that a difference names its case.
  n = 0;
  for (const Case& c : cases) {
    const std::string id = "b" + std::to_string(++n);
    const std::string text = encode_library_book_json(query_library_book(conn(), id).value());
    // A text search is enough, because each book carries its own id and must appear in the list
    // exactly as it is encoded alone.
    EXPECT_NE(list.find(text), std::string::npos) << c.what << ": " << text;
  }
}

TEST_F(LibraryBookQuery, TheListFailsOnAFaultyRowWithTheErrorOfTheRecords) {
  struct Case {
    const char* what;
    // X'..' literals stay blobs in any column, and CAST to TEXT relabels the bytes without
    // checking them, which is how invalid UTF-8 gets into a text value. The last case shows that a
    // position read as null does not hide a fault in another column.
    const char* assignment;
  } cases[] = {
      {"a blob title", "title = X'41'"},
      {"a text size", "file_size = 'big'"},
      {"a real size", "file_size = 1.5"},
      {"a text percent", "progress_percent = 'x'"},
      {"a blob mime type", "mime_type = X'41'"},
      {"a blob position", "progress_json = X'7B7D'"},
      {"a text flag", "starred = 'yes'"},
      {"invalid UTF-8 in a title", "title = CAST(X'41FF' AS TEXT)"},
      {"invalid UTF-8 in an optional text", "narrativity = CAST(X'FF' AS TEXT)"},
      {"invalid UTF-8 inside a position that reads", "progress_json = CAST(X'7B2261223A22FF227D' AS TEXT)"},
      {"invalid UTF-8 in a position that does not", "progress_json = CAST(X'7BFF' AS TEXT)"},
      {"invalid UTF-8 after a whole position", "progress_json = CAST(X'7B7DFF' AS TEXT)"},
      {"a type fault after a refused position", "progress_json = '{', starred = 'yes'"},
  };
  // This book stays for the whole test, so each failing list also holds a row that could have been
  // written.
  insert_book("good");
  for (const Case& c : cases) {
    insert_book("bad");
    exec(fmt::format("UPDATE books SET {} WHERE id = 'bad'", c.assignment));
    // The record path sets the expected error. Only its code is fixed here; the writer must then
    // match the whole error, message included.
    const CommandError want = error_of([&] { load_library_books(conn()); });
    EXPECT_EQ(want.code, "db/error") << c.what;
    EXPECT_EQ(error_of([&] { write_library_books_json(conn()); }), want) << c.what << ": " << want.message;
    // Deleting the row lets the next case start from a fresh book, so faults do not add up.
    exec("DELETE FROM books WHERE id = 'bad'");
  }
  // With the faulty rows gone the writer works again on the same connection, so a failed list
  // leaves nothing behind that spoils the next one.
  EXPECT_EQ(write_library_books_json(conn()), encode_library_books_json(load_library_books(conn())));
}

}  // namespace
}  // namespace qm::library
