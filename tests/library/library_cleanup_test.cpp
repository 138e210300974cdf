// Removal cleanup over a real database and blob folder: the entries the triggers keep, their pages, the
// release with its refusals (checked before anything is deleted, the files removed only after the commit)
// and the start-up pass that releases entry by entry.
#include "library/library_cleanup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "blobs/blob_store.h"
#include "blobs/blob_put_records.h"
#include "events/projection_state.h"
#include "support/library_test_support.h"
#include "support/log_capture.h"
#include "support/sync_counting_vfs.h"
#include "support/test_support.h"

namespace qm::library {
namespace {

using testing_support::error_of;

const CommandError kInvalidQuery =
    CommandError::library_invalid_cleanup_query("Expected limit 1-100 and an optional book ID cursor");
const CommandError kStale =
    CommandError::library_cleanup_stale("Wait for projection recovery before releasing book files");
// Built by the same factory as kStale, so only the message tells a pinned merged book from
// projections that are behind.
const CommandError kPinned = CommandError::library_cleanup_stale("Merged assets remain pinned while their keeper exists");
const CommandError kCurrent =
    CommandError::library_book_reappeared("Refusing to release files belonging to a current book");
using testing_support::kNoError;

class RemovalCleanup : public testing::LibraryDatabase {
 protected:
  // A removed book whose two blobs are stored for real.
  void removed_book_with_files(std::string_view id) {
    // The order matters. The blobs are stored while the book has its row, and the entry appears
    // when that row is deleted; inserting the row afterwards would drop the entry again.
    insert_book(id);
    for (const std::string& key : book_blob_keys(id))
      blobs::store_blob_bytes(conn(), data_dir(), key, std::nullopt, blobs::testing::bytes_of(key));
    remove_book(id);
  }
  // A plain DELETE is enough, because a database trigger writes the entry into
  // book_removal_cleanup.
  void remove_book(std::string_view id) { exec(fmt::format("DELETE FROM books WHERE id = '{}'", id)); }
  // True only while both files exist, so a false result means that at least one is gone, not that
  // both are. The colon of a key such as bookfile:x is written as %3A in the file name.
  bool files_of(std::string_view id) {
    return std::filesystem::exists(blob_path(fmt::format("bookfile%3A{}", id))) &&
           std::filesystem::exists(blob_path(fmt::format("cover%3A{}", id)));
  }
  bool live_rows_of(std::string_view id) {
    return count(fmt::format("SELECT COUNT(*) FROM blob_objects WHERE key IN ('bookfile:{0}', 'cover:{0}') AND "
                             "deleted_at IS NULL AND storage_uri IS NOT NULL",
                             id)) == 2;
  }
  std::int64_t pending(std::string_view id) {
    return count(fmt::format("SELECT COUNT(*) FROM book_removal_cleanup WHERE book_id = '{}'", id));
  }
  void release(std::vector<std::string> ids) { release_book_files(conn(), data_dir(), ids); }
};

TEST_F(RemovalCleanup, PagesStartAfterTheCursor) {
  // Removed in the order c, a, b, so a listing in id order cannot be mistaken for one in removal
  // order.
  for (const char* id : {"c", "a", "b"}) {
    insert_book(id);
    remove_book(id);
  }
  // An entry whose book has a row again is not listed.
  insert_book("back");
  // The entry is written by hand because inserting a book drops its entry, so adding and removing
  // books does not leave one beside a live row.
  exec("INSERT INTO book_removal_cleanup VALUES ('back', 'T', 'x')");

  // Three entries can be listed and the limit is 2: the page holds a and b, its cursor is b, the
  // last id shown, and the next page starts at c.
  const RemovalCleanupPage first = list_removal_cleanup(conn(), std::nullopt, 2);
  const std::string json = encode_removal_cleanup_page_json(first);
  EXPECT_TRUE(json.starts_with(R"({"items":[{"bookId":"a","title":"Title a","removedAt":")")) << json;
  EXPECT_TRUE(json.ends_with(R"("}],"nextCursor":"b"})")) << json;
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.items[1].book_id, "b");
  const RemovalCleanupPage second = list_removal_cleanup(conn(), "b", 2);
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_EQ(second.items[0].book_id, "c");
  EXPECT_EQ(second.next_cursor, std::nullopt);
  EXPECT_EQ(list_removal_cleanup(conn(), "aa", 100).items.size(), 2u);  // not pending: starts after it
  EXPECT_EQ(encode_removal_cleanup_page_json(list_removal_cleanup(conn(), "c", 1)), R"({"items":[],"nextCursor":null})");

  struct Case {
    const char* rule;
    std::optional<std::string> after;
    std::uint64_t limit;
  };
  // The cursor bound is tested from both sides: 257 characters are refused here, while 256 are
  // accepted below and find nothing, as a run of x sorts after a, b and c.
  for (const Case& c : {Case{"limit 0", std::nullopt, 0}, Case{"limit 101", std::nullopt, 101},
                        Case{"empty cursor", "", 10}, Case{"blank cursor", "  ", 10},
                        Case{"cursor of 257 units", std::string(257, 'x'), 10}}) {
    EXPECT_EQ(error_of([&] { list_removal_cleanup(conn(), c.after, c.limit); }), kInvalidQuery) << c.rule;
  }
  EXPECT_EQ(list_removal_cleanup(conn(), std::string(256, 'x'), 100).items.size(), 0u);
}

TEST_F(RemovalCleanup, TheLatestRemovalIsTheOnePending) {
  insert_book("b");
  remove_book("b");
  // Replaces the first stamp with a text no clock gives, so the second removal is told apart even
  // if both fall in the same instant.
  exec("UPDATE book_removal_cleanup SET removed_at = 'long ago'");
  insert_book("b");
  EXPECT_EQ(pending("b"), 0);
  exec("UPDATE books SET title = 'New title' WHERE id = 'b'");
  remove_book("b");
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_removal_cleanup WHERE book_id = 'b' AND title = 'New title' AND "
                  "removed_at != 'long ago'"),
            1);
}

TEST_F(RemovalCleanup, AReleaseDeletesBothBlobsAndTheEntry) {
  removed_book_with_files("x");
  ASSERT_EQ(count("SELECT COUNT(*) FROM blob_sync_state WHERE blob_key IN ('bookfile:x', 'cover:x')"), 2);
  // A book without blobs still gets an entry, and a release has to clear it although there is no
  // file to delete.
  insert_book("nothing");
  remove_book("nothing");
  release({"x", "nothing", "never-pending"});
  // The files go once the release's commit is on disk, with no flush forced for them.
  EXPECT_TRUE(std::filesystem::exists(blob_path("bookfile%3Ax")));
  // This call is what lets the waiting files go: they are still there just before it and gone just
  // after.
  EXPECT_TRUE(blobs::database_log_on_disk(conn()));
  EXPECT_FALSE(std::filesystem::exists(blob_path("bookfile%3Ax")));
  EXPECT_FALSE(std::filesystem::exists(blob_path("cover%3Ax")));
  // The blob rows remain, marked as deleted and without a location, while the sync rows and the
  // entries are removed outright.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob_objects WHERE key IN ('bookfile:x', 'cover:x') AND deleted_at IS NOT NULL "
                  "AND storage_uri IS NULL"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob_sync_state WHERE blob_key IN ('bookfile:x', 'cover:x')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_removal_cleanup"), 0);
  EXPECT_EQ(error_of([&] { release({}); }), kNoError);
}

// The database's syncs are counted from its open on.
class CountedRemovalCleanup : public RemovalCleanup {
 protected:
  testing_support::SyncCountingVfs counting_;
};

TEST_F(CountedRemovalCleanup, AReleaseOfAHundredBooksForcesNoFlush) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(fmt::format("r{:03}", i));
    removed_book_with_files(ids.back());
  }
  // Taken after the setup, so the flushes made by storing the 200 blobs are subtracted and only
  // those of the release count.
  const testing_support::DiskCounts before = testing_support::SyncCountingVfs::counts();
  release(ids);
  EXPECT_EQ((testing_support::SyncCountingVfs::counts() - before).syncs, 0u);
  EXPECT_TRUE(files_of("r000"));
  EXPECT_TRUE(blobs::database_log_on_disk(conn()));
  for (const std::string& id : ids) EXPECT_FALSE(std::filesystem::exists(blob_path("bookfile%3A" + id))) << id;
}

TEST_F(RemovalCleanup, ARefusedReleaseDeletesNothing) {
  // x could be released by itself and comes first in every list, so a deletion made before the
  // refusal would show on its rows and files.
  removed_book_with_files("x");
  insert_book("y");
  insert_book("keeper");
  removed_book_with_files("merged");
  // The alias pins merged for as long as keeper has a book row, even though merged itself has been
  // removed.
  exec("INSERT INTO book_aliases (merged_id, keep_id) VALUES ('merged', 'keeper')");
  // A stored location outside the blob folder fails the deletions after x's were made.
  insert_book("bad");
  insert_blob("bookfile:bad", "'s'", "'../outside'");
  remove_book("bad");

  struct Case {
    const char* rule;
    std::vector<std::string> ids;
    std::optional<CommandError> expected;  // none: any failure
  };
  for (const Case& c : {Case{"a current book", {"x", "y"}, kCurrent}, Case{"a pinned merged book", {"x", "merged"}, kPinned},
                        Case{"a failing deletion", {"x", "bad"}, std::nullopt}}) {
    const CommandError e = error_of([&] { release(c.ids); });
    if (c.expected) {
      EXPECT_EQ(e, *c.expected) << c.rule;
    } else {
      EXPECT_NE(e, kNoError) << c.rule;
    }
    // Files, rows and entry are checked together because the failing deletion happens midway: the
    // changes to x's rows must be rolled back, with its files not yet touched.
    EXPECT_TRUE(files_of("x")) << c.rule;
    EXPECT_TRUE(live_rows_of("x")) << c.rule;
    EXPECT_EQ(pending("x"), 1) << c.rule;
  }
  // A failure that left the transaction open would make the next release run inside it.
  EXPECT_FALSE(conn().in_transaction());
  remove_book("keeper");
  release({"merged"});
  EXPECT_TRUE(blobs::database_log_on_disk(conn()));
  EXPECT_FALSE(files_of("merged"));
}

TEST_F(RemovalCleanup, StaleProjectionsStopListingAndRelease) {
  removed_book_with_files("x");
  events::set_projections_stale(conn(), true);
  EXPECT_EQ(error_of([&] { list_removal_cleanup(conn(), std::nullopt, 10); }), kStale);
  EXPECT_EQ(error_of([&] { release({"x"}); }), kStale);
  EXPECT_EQ(error_of([&] { list_removal_cleanup(conn(), "", 10); }), kInvalidQuery);  // arguments first
  EXPECT_TRUE(files_of("x"));
}

TEST_F(RemovalCleanup, TheStartUpPassReleasesEntryByEntry) {
  // More than a page, with one entry that stays pinned in the middle of the first page.
  conn().exec("BEGIN");
  for (int i = 0; i < 150; ++i) {
    const std::string id = fmt::format("r{:03}", i);
    insert_book(id);
    remove_book(id);
  }
  conn().exec("COMMIT");
  insert_book("keeper");
  exec("INSERT INTO book_aliases (merged_id, keep_id) VALUES ('r050', 'keeper')");
  // Inserts r149 again, which drops its first entry, then stores its files and removes it. As the
  // last id it is reached only if the pass goes on past the first page.
  removed_book_with_files("r149");

  // The connection moves into db, so from here on the tables are reached through db.with and no
  // longer through conn().
  db::Db db(std::move(conn()));
  testing_support::LogCapture logs;
  resume_book_file_cleanup(db, data_dir());
  // One message for 150 entries: the pinned r050 is logged and skipped, and the pass goes on to
  // the rest.
  EXPECT_EQ(logs.messages(kLibraryCleanupTarget),
            (std::vector<std::string>{"book file cleanup remains pending: [library/cleanup-stale] Merged assets remain "
                                      "pinned while their keeper exists"}));
  db.with([&](sql::Connection& c) {
    sql::Statement st = c.prepare("SELECT group_concat(book_id) FROM book_removal_cleanup");
    EXPECT_EQ(db::query_row(st, {}, [](const db::Row& r) { return r.text(0); }), "r050");
    EXPECT_TRUE(blobs::database_log_on_disk(c));
    // Sets up the last check: a pinned entry is only logged, but stale projections make the whole
    // pass fail with an error.
    events::set_projections_stale(c, true);
  });
  EXPECT_FALSE(std::filesystem::exists(blob_path("bookfile%3Ar149")));
  EXPECT_EQ(error_of([&] { resume_book_file_cleanup(db, data_dir()); }), kStale);
}

}  // namespace
}  // namespace qm::library
