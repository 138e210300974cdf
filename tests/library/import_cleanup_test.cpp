// Import ownership over a real database and blob folder: what a fresh import id is, what finishing a claim
// releases and keeps, and the start-up recovery that finishes other runs' claims page by page.
#include "library/import_cleanup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "blobs/blob_put_records.h"
#include "blobs/blob_store.h"
#include "events/projection_state.h"
#include "library/library_cleanup.h"
#include "support/library_test_support.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace qm::library {
namespace {

using testing_support::error_of;

// Written in lower case with hyphens, the plainest of the accepted spellings. A claim is looked up
// by its exact text, so a test must finish an id in the spelling it began.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kMe = "this-run";
using testing_support::kNoError;
// The two refusals are compared whole, message included, so a test can tell an id refused for its
// database rows from one refused for what lies in the blob folder.
const CommandError kOwnsData = CommandError::library_book_reappeared("Import ID already owns data");
const CommandError kHasFiles = CommandError::library_book_reappeared("Import ID already has files");

// Fixed-width hex keeps text order equal to number order, which the paging test needs:
// uuid_of(101) begins 00000065 and sorts after uuid_of(99), which begins 00000063.
std::string uuid_of(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

// Each helper works on the fixture's own connection and data folder. The owner defaults to this
// run, so a test names an owner only where a foreign one matters.
class ImportCleanup : public testing::LibraryDatabase {
 protected:
  // The refusal comes back as a value, with kNoError for success, so that one EXPECT_EQ covers
  // both outcomes.
  CommandError begin(std::string_view id, std::string_view owner = kMe) {
    return error_of([&] { begin_book_import(conn(), data_dir(), id, owner); });
  }
  // Unlike begin, this lets the error escape; a test that expects a refusal has to wrap the call
  // in error_of.
  void finish(std::string_view id, std::string_view owner = kMe) { finish_book_import(conn(), data_dir(), id, owner); }
  std::int64_t claims() { return count("SELECT COUNT(*) FROM book_import_cleanup"); }
  // The parent is created first because opening an ofstream does not make folders, and the write
  // would otherwise leave no file without any error.
  void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "left";
  }
};

TEST_F(ImportCleanup, AnImportIdIsAFreshUuidStoredAsGiven) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // The second case is one digit short. The accepted spellings differ in their first digit as well
  // as their form, so none can collide with the claim of an earlier case.
  for (const Case& c : {Case{"x", false}, Case{"0f8fad5b-d9cb-469f-a165-70867728950", false},
                        Case{"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
                        Case{"{1f8fad5b-d9cb-469f-a165-70867728950e}", true},
                        Case{"2f8fad5bd9cb469fa16570867728950e", true},
                        Case{"urn:uuid:3f8fad5b-d9cb-469f-a165-70867728950e", true}}) {
    EXPECT_EQ(begin(c.id),
              c.accepted ? kNoError : CommandError::library_invalid_query("Import ID must be a fresh UUID"))
        << c.id;
    if (c.accepted) {
      EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM book_import_cleanup WHERE book_id = '{}' AND owner = '{}'",
                                  c.id, kMe)),
                1)
          << c.id;
    }
  }
  // An id that is already claimed fails as a database error, not as one of the ownership refusals,
  // even when the second caller is a different run.
  EXPECT_EQ(begin("{1f8fad5b-d9cb-469f-a165-70867728950e}", "another run").code, "db/error");
}

TEST_F(ImportCleanup, AnIdInUseOrWithFilesIsRefused) {
  struct Case {
    const char* rule;
    // Puts one obstacle in place for the id it is given. The paths come from import_blob_paths: 0
    // is the book file, 1 its staging file, 2 the cover, 3 the cover's staging file.
    std::function<void(const std::string&)> setup;
    CommandError expected;
  };
  const std::vector<Case> cases = {
      {"a book", [this](const std::string& id) { insert_book(id); }, kOwnsData},
      {"a merged alias",
       [this](const std::string& id) { exec(fmt::format("INSERT INTO book_aliases VALUES ('{}', 'k')", id)); },
       kOwnsData},
      {"a keeper alias",
       [this](const std::string& id) { exec(fmt::format("INSERT INTO book_aliases VALUES ('m', '{}')", id)); },
       kOwnsData},
      {"a deleted book file row", [this](const std::string& id) { insert_blob("bookfile:" + id, "NULL", "NULL", true); },
       kOwnsData},
      {"a cover row", [this](const std::string& id) { insert_blob("cover:" + id); }, kOwnsData},
      {"the book file", [this](const std::string& id) { touch(import_blob_paths(data_dir(), id)[0]); }, kHasFiles},
      {"the book file's staging file",
       [this](const std::string& id) { touch(import_blob_paths(data_dir(), id)[1]); }, kHasFiles},
      {"only the cover's staging file",
       [this](const std::string& id) { touch(import_blob_paths(data_dir(), id)[3]); }, kHasFiles},
      {"a dangling link at the cover",
       [this](const std::string& id) {
         std::filesystem::create_directories(data_dir() / "blobs");
         // The target does not exist, so std::filesystem::exists, which follows links, would
         // answer false here. The refusal shows that the check sees the link itself.
         std::filesystem::create_symlink("/nonexistent", import_blob_paths(data_dir(), id)[2]);
       },
       kHasFiles},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // An id for each case keeps the rows and files of one obstacle from causing the refusal of the
    // next.
    const std::string id = uuid_of(static_cast<int>(i));
    cases[i].setup(id);
    EXPECT_EQ(begin(id), cases[i].expected) << cases[i].rule;
  }
  // A refused begin must leave no claim behind, or a later recovery would treat the id as an
  // interrupted import.
  EXPECT_EQ(claims(), 0);
  EXPECT_EQ(import_blob_paths(data_dir(), "ab"),
            (std::vector<std::filesystem::path>{data_dir() / "blobs" / "bookfile%3Aab",
                                                data_dir() / "blobs" / "bookfile%3Aab.tmp",
                                                data_dir() / "blobs" / "cover%3Aab", data_dir() / "blobs" / "cover%3Aab.tmp"}));
}

TEST_F(ImportCleanup, FinishReleasesOnlyWhatNoBookClaimed) {
  const std::string id(kId);
  ASSERT_EQ(begin(id), kNoError);
  const std::vector<std::filesystem::path> paths = import_blob_paths(data_dir(), id);
  blobs::store_blob_bytes(conn(), data_dir(), "bookfile:" + id, std::nullopt, blobs::testing::bytes_of("book"));
  blobs::store_blob_bytes(conn(), data_dir(), "cover:" + id, std::nullopt, blobs::testing::bytes_of("cover"));
  touch(paths[1]);
  touch(paths[3]);

  finish(id, "another run");  // not its claim: nothing happens
  EXPECT_EQ(claims(), 1);
  // Stale projections refuse the finish before the claim is given up, so the same call succeeds
  // once the flag is cleared below.
  events::set_projections_stale(conn(), true);
  EXPECT_EQ(error_of([&] { finish(id); }),
            CommandError::library_cleanup_stale("Import cleanup requires current projections"));
  events::set_projections_stale(conn(), false);
  EXPECT_EQ(claims(), 1);

  finish(id);
  EXPECT_EQ(claims(), 0);
  // The staging names go at once; the files the rows named once the release's commit is on disk.
  EXPECT_FALSE(std::filesystem::exists(paths[1]));
  EXPECT_FALSE(std::filesystem::exists(paths[3]));
  EXPECT_TRUE(std::filesystem::exists(paths[0]));
  // This call is more than a check: the book file exists just before it and must be gone just
  // after, so the order of these lines matters.
  EXPECT_TRUE(blobs::database_log_on_disk(conn()));
  for (const auto& p : paths) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob_objects WHERE deleted_at IS NULL"), 0);
  EXPECT_EQ(begin(id), kOwnsData);  // the deleted rows keep the id refused
  // An id without a claim is passed over without an error, even one that is not a UUID.
  finish("never-begun");

  // A book row releases the claim by itself; finishing keeps the book's blobs.
  const std::string kept = uuid_of(7);
  ASSERT_EQ(begin(kept), kNoError);
  blobs::store_blob_bytes(conn(), data_dir(), "bookfile:" + kept, std::nullopt, blobs::testing::bytes_of("book"));
  insert_book(kept);
  EXPECT_EQ(claims(), 0);
  finish(kept);
  EXPECT_TRUE(std::filesystem::exists(import_blob_paths(data_dir(), kept)[0]));

  // A claim whose release is refused stays.
  const std::string pinned = uuid_of(8);
  // The alias makes kept, which has a book row, the keeper of pinned. No other claim is left at
  // this point, so the count of 1 below is the pinned one.
  exec(fmt::format("INSERT INTO book_import_cleanup VALUES ('{}', '{}'); INSERT INTO book_aliases VALUES ('{}', '{}')",
                   pinned, kMe, pinned, kept));
  EXPECT_EQ(error_of([&] { finish(pinned); }),
            CommandError::library_cleanup_stale("Merged assets remain pinned while their keeper exists"));
  EXPECT_EQ(claims(), 1);
}

TEST_F(ImportCleanup, RecoveryFinishesOtherRunsClaimsPageByPage) {
  // One transaction spares a commit for each of the 255 inserts.
  conn().exec("BEGIN");
  // Foreign claims take the odd numbers 1 to 499, spread over three owners.
  for (int i = 0; i < 250; ++i)
    exec(fmt::format("INSERT INTO book_import_cleanup VALUES ('{}', 'run-{}')", uuid_of(2 * i + 1), i % 3));
  // This run's claims take 0, 2, 4, 6 and 8, so they sort among the first foreign ones and the
  // page query has to step over them.
  for (int i = 0; i < 5; ++i)
    exec(fmt::format("INSERT INTO book_import_cleanup VALUES ('{}', '{}')", uuid_of(2 * i), kMe));
  conn().exec("COMMIT");

  std::vector<std::size_t> sizes;
  std::string cursor;
  for (;;) {
    // Nothing is deleted in this loop, so only the cursor moves it on. The empty start sorts
    // before any id, and each page holds ids strictly greater than the last one seen.
    const auto page = read_interrupted_import_page(conn(), kMe, cursor);
    sizes.push_back(page.size());
    if (page.empty()) break;
    for (const auto& row : page) {
      EXPECT_NE(row.owner, kMe);
      EXPECT_GT(row.book_id, cursor);
      cursor = row.book_id;
    }
  }
  // The 250 foreign claims fill pages of 100, 100 and 50; the empty page is what ends the loop.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50, 0}));

  // One foreign claim whose release is refused stays and is logged.
  insert_book("keeper");
  // Number 101 lies in the first page, so recovery has to get past a claim that stays in order to
  // reach the later pages.
  exec(fmt::format("INSERT INTO book_aliases VALUES ('{}', 'keeper')", uuid_of(101)));
  // The connection moves into db here, so the fixture's conn() must not be used after this line;
  // the last query goes through db.with.
  db::Db db(std::move(conn()));
  testing_support::LogCapture logs;
  recover_interrupted_imports(db, data_dir(), kMe);
  EXPECT_EQ(logs.messages(kImportCleanupTarget),
            (std::vector<std::string>{"Interrupted import cleanup remains pending: [library/cleanup-stale] Merged "
                                      "assets remain pinned while their keeper exists"}));
  db.with([&](sql::Connection& c) {
    sql::Statement st = c.prepare("SELECT COUNT(*), SUM(owner = 'this-run') FROM book_import_cleanup");
    // Packs both numbers into one: six claims remain, this run's five and the pinned one, and five
    // are this run's, so 6 * 10 + 5 = 65.
    EXPECT_EQ(db::query_row(st, {}, [](const db::Row& r) { return r.integer(0) * 10 + r.integer(1); }), 65);
  });
}

}  // namespace
}  // namespace qm::library
