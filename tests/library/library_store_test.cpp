/*
 * Runs the store functions against a real SQLite database and a data directory, then reads the
 * outcome back through row helpers, query functions and the blob store. Writing a book settles its
 * cover first: a live blob under "cover:" plus the book id wins, else an image data URL is decoded
 * and stored, else the status is "unchecked". The row is written after that, so a failing cover
 * step leaves no row, while a failing row write leaves the cover behind. Collections and groups of
 * books with equal file digests come last.
 */
#include "library/library_store.h"

#include <gtest/gtest.h>

#include "blobs/blob_store.h"
#include "core/base64.h"
#include "core/sha256.h"
#include "library/library_book_query.h"
#include "support/library_test_support.h"
#include "support/test_images.h"

namespace qm::library {
namespace {

using testing::sample_book;
using testing_support::error_of;

// png_ holds the bytes of the latest image made, so a test can compare them with the stored blob
// or its digest after the URL was handed over. A second call of png_data_url() replaces them.
class LibraryStore : public testing::LibraryDatabase {
 protected:
  std::string png_data_url(std::uint32_t w = 300, std::uint32_t h = 400) {
    png_ = covers::testing::encode_png(covers::testing::solid_image(w, h, {20, 40, 60, 255}));
    return "data:image/png;base64," + base64_encode(png_);
  }
  covers::testing::Bytes png_;
};

TEST_F(LibraryStore, WritesEveryColumnOfTheBook) {
  LibraryBook b = sample_book("b1");
  b.cover_status = "none";  // ignored: decided from the blob store
  b.cover_blob_key = "cover:elsewhere";
  b.cover_local = true;
  b.cover_version = "v";
  b.last_opened_at = "2024-02-03T00:00:00.000Z";
  b.progress = nlohmann::json::parse(R"({"z": 1, "a": [1.0, 2], "cfi": "/6/4"})");
  b.starred = true;
  b.collection_id = "c1";
  b.narrativity = "narrative";
  b.spoiler_sensitive = true;
  put_library_book(conn(), data_dir(), b);

  const LibraryBook back = query_library_book(conn(), "b1").value();
  LibraryBook want = b;
  // The caller's four cover fields do not reach the row: with no blob stored for b1, they read
  // back as unchecked, absent, false and absent.
  want.cover_status = "unchecked";
  want.cover_blob_key = std::nullopt;
  want.cover_local = false;
  want.cover_version = std::nullopt;
  EXPECT_EQ(back, want);
  const testing::StoredBook stored = stored_book("b1").value();
  // nlohmann::json keeps object members sorted by name, so z, a, cfi is stored as a, cfi, z. The
  // float 1.0 keeps its decimal point.
  EXPECT_EQ(stored.progress_json, R"({"a":[1.0,2],"cfi":"/6/4","z":1})") << "compact text";
  EXPECT_EQ(stored.starred, 1);
  EXPECT_EQ(stored.spoiler_sensitive, 1);
}

TEST_F(LibraryStore, AbsentOptionalMembersStoreTheirDefaults) {
  LibraryBook b = sample_book("b1");
  b.mime_type = "";
  put_library_book(conn(), data_dir(), b);
  const testing::StoredBook stored = stored_book("b1").value();
  EXPECT_EQ(stored.mime_type, "") << "the empty text stays the empty text";
  // The two absent flags are kept differently: starred falls to 0, while spoiler_sensitive stays
  // NULL and can still be told from a stored false.
  EXPECT_EQ(stored.starred, 0);
  EXPECT_EQ(stored.spoiler_sensitive, std::nullopt);
  EXPECT_EQ(stored.progress_json, std::nullopt);
  EXPECT_EQ(stored.cover_status, "unchecked");
  EXPECT_EQ(stored.cover_blob_key, std::nullopt);

  // Any JSON value is stored as it comes, not only objects.
  for (const char* value : {"[1,2]", "\"p\"", "3", "false"}) {
    b.progress = nlohmann::json::parse(value);
    put_library_book(conn(), data_dir(), b);
    EXPECT_EQ(stored_book("b1")->progress_json, value);
  }
}

TEST_F(LibraryStore, ReplacingABookReplacesCreatedAtAndKeepsTheObservationStamp) {
  put_library_book(conn(), data_dir(), sample_book("b1"));
  // Set by plain SQL, because the second write has to leave this column alone. A write that
  // deleted and reinserted the row would lose the 99.
  exec("UPDATE books SET progress_observed_at = 99 WHERE id = 'b1'");
  LibraryBook again = sample_book("b1");
  again.title = "New title";
  again.created_at = "2020-01-01T00:00:00.000Z";
  put_library_book(conn(), data_dir(), again);
  const testing::StoredBook stored = stored_book("b1").value();
  EXPECT_EQ(stored.title, "New title");
  EXPECT_EQ(stored.created_at, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(stored.progress_observed_at, 99);
  EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 1);
}

TEST_F(LibraryStore, AnImageDataUrlBecomesTheCoverBlob) {
  LibraryBook b = sample_book("b1");
  b.cover_url = png_data_url();
  put_library_book(conn(), data_dir(), b);
  // The blob's file is named after its key with the colon percent-encoded, so cover:b1 becomes
  // cover%3Ab1.
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "blobs" / "cover%3Ab1"));
  const testing::StoredBook stored = stored_book("b1").value();
  EXPECT_EQ(stored.cover_status, "ready");
  EXPECT_EQ(stored.cover_blob_key, "cover:b1");
  const LibraryBook listed = load_library_books(conn()).at(0);
  EXPECT_TRUE(listed.cover_local);
  // The version is the SHA-256 of the stored bytes in hex, so it changes when the cover's content
  // does.
  EXPECT_EQ(listed.cover_version, Sha256().update(png_).finish_hex()) << "a small fitting PNG is kept as it is";
  EXPECT_EQ(blobs::read_blob_bytes(conn(), data_dir(), "cover:b1"), png_);
}

TEST_F(LibraryStore, ALiveCoverBlobWinsAndTheUrlIsNotDecoded) {
  // Three bytes that form no image are enough here: a live row with its file counts as a cover
  // without its content being decoded.
  const std::vector<std::uint8_t> existing = {1, 2, 3};
  blobs::store_blob_bytes(conn(), data_dir(), "cover:b1", "image/jpeg", existing);
  LibraryBook b = sample_book("b1");
  b.cover_url = png_data_url();
  put_library_book(conn(), data_dir(), b);
  EXPECT_EQ(stored_book("b1")->cover_status, "ready");
  EXPECT_EQ(stored_book("b1")->cover_blob_key, "cover:b1");
  EXPECT_EQ(blobs::read_blob_bytes(conn(), data_dir(), "cover:b1"), existing) << "the URL was not stored";

  // Without any URL, too.
  LibraryBook plain = sample_book("b1");
  put_library_book(conn(), data_dir(), plain);
  EXPECT_EQ(stored_book("b1")->cover_status, "ready");
}

TEST_F(LibraryStore, CoverUrlsThatGiveNoCoverLeaveItUnchecked) {
  const char* urls[] = {
      "https://example.com/cover.png",       // not a data URL
      "data:image/png,not-base64",           // no marker
      "data:image/png;base64,bm90IGFuIGltYWdl",  // decodes, but to no image
      "data:image/png;base64,",              // empty payload
  };
  // All passes write the same id, so a cover stored by one URL would also turn the later passes
  // "ready". The check for the file after the loop covers all four.
  for (const char* url : urls) {
    LibraryBook b = sample_book("b1");
    b.cover_url = url;
    put_library_book(conn(), data_dir(), b);
    EXPECT_EQ(stored_book("b1")->cover_status, "unchecked") << url;
    EXPECT_EQ(stored_book("b1")->cover_blob_key, std::nullopt) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "blobs" / "cover%3Ab1"));

  // A live blob row whose file is gone is no cover either.
  insert_blob("cover:b2", "'abc'", "'blobs/cover%3Ab2'");
  // Uses a fresh id, because this case needs a blob row that names a file which was not written.
  put_library_book(conn(), data_dir(), sample_book("b2"));
  EXPECT_EQ(stored_book("b2")->cover_status, "unchecked");
}

TEST_F(LibraryStore, AFailingCoverStoreWritesNoRow) {
  // A directory where the cover's staging file goes makes the store fail.
  std::filesystem::create_directories(data_dir() / "blobs" / "cover%3Ab1.tmp" / "inside");
  LibraryBook b = sample_book("b1");
  b.cover_url = png_data_url();
  EXPECT_EQ(error_of([&] { put_library_book(conn(), data_dir(), b); }),
            CommandError("internal", "Is a directory (os error 21)"));
  // The cover is stored before the row, so the error leaves the books table untouched.
  EXPECT_EQ(stored_book("b1"), std::nullopt);
}

TEST_F(LibraryStore, AFailingLookupWritesNoRow) {
  // A storage path that leads out of the blob directory is an error even though the book brings no
  // URL. It is not treated like a missing file, which gives "unchecked".
  exec("INSERT INTO blob_objects (key, kind, storage_uri, created_at) VALUES ('cover:b1', 'k', '../outside', 'x')");
  EXPECT_EQ(error_of([&] { put_library_book(conn(), data_dir(), sample_book("b1")); }),
            CommandError("internal", "Invalid managed blob path for cover:b1"));
  EXPECT_EQ(stored_book("b1"), std::nullopt);
}

TEST_F(LibraryStore, AFailingUpsertKeepsTheStoredCover) {
  // The trigger lets the cover step succeed and then refuses the row. RAISE(ABORT) supplies the
  // text that comes back as the error's message.
  exec("CREATE TRIGGER refuse_books BEFORE INSERT ON books BEGIN SELECT RAISE(ABORT, 'refused'); END");
  LibraryBook b = sample_book("b1");
  b.cover_url = png_data_url();
  EXPECT_EQ(error_of([&] { put_library_book(conn(), data_dir(), b); }), CommandError("db/error", "refused"));
  exec("DROP TRIGGER refuse_books");
  // With the URL cleared, "ready" can come only from the blob that the refused call left behind.
  b.cover_url = std::nullopt;
  put_library_book(conn(), data_dir(), b);
  EXPECT_EQ(stored_book("b1")->cover_status, "ready") << "the next write finds the cover stored before";
}

TEST_F(LibraryStore, CollectionsAreCreatedRenamedAndListed) {
  EXPECT_TRUE(list_collections(conn()).empty());
  put_collection(conn(), {"c1", "Shelf", "2024-01-01"});
  put_collection(conn(), {"c2", "Other", "2024-01-02"});
  // Putting an id that exists changes the name but keeps the first creation date: c1 stays at
  // 2024-01-01 although 2030-01-01 is sent.
  put_collection(conn(), {"c1", "Renamed", "2030-01-01"});
  std::vector<Collection> all = list_collections(conn());
  // Sorted by id here so that the comparison does not depend on the order of the listing.
  std::sort(all.begin(), all.end(), [](const Collection& a, const Collection& b) { return a.id < b.id; });
  EXPECT_EQ(all, (std::vector<Collection>{{"c1", "Renamed", "2024-01-01"}, {"c2", "Other", "2024-01-02"}}));
}

TEST_F(LibraryStore, BooksWithEqualFileDigestsFormGroupsOldestFirst) {
  // Rows go in out of date order, and tie-b before tie-a, so insertion order cannot produce the
  // expected result. Equal dates fall back to the id.
  insert_book("new", "2024-03-01");
  insert_book("old", "2024-01-01");
  insert_book("mid", "2024-02-01");
  insert_book("tie-b", "2024-05-01");
  insert_book("tie-a", "2024-05-01");
  insert_book("alone", "2024-01-01");
  insert_book("empty1", "2024-01-01");
  insert_book("empty2", "2024-01-01");
  insert_book("null1", "2024-01-01");
  insert_book("null2", "2024-01-01");
  insert_blob("bookfile:new", "'bbb'");
  insert_blob("bookfile:old", "'bbb'", "NULL", /*deleted=*/true);  // deleted blobs count
  insert_blob("bookfile:mid", "'bbb'");
  insert_blob("bookfile:tie-b", "'aaa'");
  insert_blob("bookfile:tie-a", "'aaa'");
  insert_blob("bookfile:alone", "'ccc'");
  // Equal empty digests and missing digests say nothing about equal files, so neither pair forms a
  // group.
  insert_blob("bookfile:empty1", "''");
  insert_blob("bookfile:empty2", "''");
  insert_blob("bookfile:null1");
  insert_blob("bookfile:null2");
  insert_blob("bookfile:nobook", "'ccc'");  // a blob without its book takes no part
  // The aaa group precedes the bbb group although its books are the newest, so the dates order
  // books inside a group, not the groups.
  const std::vector<DuplicateBookGroup> want = {
      {{"tie-a", "2024-05-01"}, {"tie-b", "2024-05-01"}},
      {{"old", "2024-01-01"}, {"mid", "2024-02-01"}, {"new", "2024-03-01"}},
  };
  EXPECT_EQ(duplicate_book_groups(conn()), want);
}

TEST_F(LibraryStore, NoDuplicatesNoGroups) {
  EXPECT_TRUE(duplicate_book_groups(conn()).empty());
  insert_book("a");
  insert_blob("bookfile:a", "'x'");
  EXPECT_TRUE(duplicate_book_groups(conn()).empty());
}

}  // namespace
}  // namespace qm::library
