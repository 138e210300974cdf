/*
 * Applies merge events to a test database and checks what becomes of the two books' rows. The
 * reading-time tests insert totals directly with SQL, since they need exact sums, nulls and
 * negative values, then apply one merge and read the tables back. The remaining rules run as a
 * table of cases: earlier events build the state, one more event is applied, and its answer and
 * the rows left behind are compared. Rows are compared as text with columns joined by "|", so an
 * expected value depends on column order.
 */
#include "library/apply_merge.h"

#include "support/projector_test_support.h"

namespace qm::library {
namespace {

using Json = nlohmann::json;
using events::testing_support::Case;
using events::testing_support::ProjectorCases;
using events::testing_support::Sql;
using events::testing_support::Step;
using events::testing_support::T;

// Title and file name repeat the id, so a row can be traced to its book. Imports share the time
// 1000 unless a case passes another, so import time does not tell two books apart.
Step imported_book(const std::string& id, std::int64_t wall = 1000) {
  return Step{"book.imported", {{"bookId", id}, {"title", id}, {"format", "epub"}, {"fileName", id}}, wall};
}
// Argument order decides the outcome: merged("a", "b") keeps a and makes b an alias of it.
Step merged(const std::string& keep, const std::string& gone) {
  return Step{"book.merged", {{"keepId", keep}, {"mergedId", gone}}};
}

// The merged id comes first, so "b|a" reads as b leads to a. The ORDER BY clauses matter because
// results are compared as ordered lists.
constexpr const char* kAliases = "SELECT merged_id, keep_id FROM book_aliases ORDER BY merged_id";
constexpr const char* kBooks = "SELECT id FROM books ORDER BY id";

class BookMerge : public ProjectorCases {};

// Applies the same event twice, because a projection that added the sums again on a repeat would
// corrupt reading time without any error.
TEST_F(BookMerge, ReadingTimeIsAddedUpAndMovedOnce) {
  import_book("keep");
  import_book("gone");
  // Each table gets a key that both books have and a key that one has, so adding and moving are
  // both exercised. The values are positional and follow the tables' column order.
  exec("INSERT INTO reading_time_totals VALUES ('gone', 60000, 1000, 5000), ('keep', 30000, 2000, 9000);"
       "INSERT INTO reading_time_daily VALUES ('gone', '2024-01-01', 100), ('gone', '2024-01-02', 200),"
       "('keep', '2024-01-01', 10);"
       "INSERT INTO reading_time_hourly VALUES ('gone', 7, 100), ('keep', 7, 1), ('keep', 8, 2);");
  const events::EventRow merge = event("book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}});
  // The second pass finds no rows left under "gone", so every expectation stays the same: the
  // total remains 90000 and does not grow to 150000.
  for (int time = 0; time < 2; ++time) {
    SCOPED_TRACE(time == 0 ? "first application" : "second application");
    EXPECT_TRUE(events::apply_domain_event(conn, merge));
    // 60000 + 30000 gives 90000; the earlier of 1000 and 2000 and the later of 5000 and 9000 are
    // kept. The single expected row also shows that the row of "gone" went away.
    EXPECT_EQ(rows("SELECT * FROM reading_time_totals"), (std::vector<std::string>{"keep|90000|1000|9000"}));
    // The first day is in both books, 100 + 10 = 110; the second is only in "gone" and moves over
    // as 200.
    EXPECT_EQ(rows("SELECT * FROM reading_time_daily ORDER BY local_day"),
              (std::vector<std::string>{"keep|2024-01-01|110", "keep|2024-01-02|200"}));
    // Hour 7 adds up to 100 + 1 = 101, while hour 8, which only the kept book has, stays at 2.
    EXPECT_EQ(rows("SELECT * FROM reading_time_hourly ORDER BY local_hour"),
              (std::vector<std::string>{"keep|7|101", "keep|8|2"}));
    EXPECT_EQ(rows(kAliases), (std::vector<std::string>{"gone|keep"}));
    EXPECT_EQ(rows(kBooks), (std::vector<std::string>{"keep"}));
  }
}

TEST_F(BookMerge, NullInstantsOnOneSideTakeTheOtherSide) {
  import_book("keep");
  import_book("gone");
  // Each book lacks a different instant. A comparison in which NULL wins would lose both known
  // values; the merge must give 2000 and 5000, with 5 + 7 = 12 beside them.
  exec("INSERT INTO reading_time_totals VALUES ('gone', 5, NULL, 5000), ('keep', 7, 2000, NULL)");
  ASSERT_TRUE(apply("book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}));
  EXPECT_EQ(row("SELECT * FROM reading_time_totals"), "keep|12|2000|5000");
}

TEST_F(BookMerge, ASumBelowZeroOnEitherSideCountsAsNothingRead) {
  import_book("keep");
  import_book("gone");
  // Each side is raised to zero before adding, not the sum afterwards: -50 and 30 must give 30,
  // where a plain sum gives -20. The negative value is on the merged side here and on the kept
  // side in the first daily pair.
  exec("INSERT INTO reading_time_totals VALUES ('gone', -50, 1000, 5000), ('keep', 30, 2000, 9000);"
       "INSERT INTO reading_time_daily VALUES ('gone', '2024-01-01', 5), ('gone', '2024-01-02', -7),"
       "('keep', '2024-01-01', -10);"
       "INSERT INTO reading_time_hourly VALUES ('gone', 7, -4), ('keep', 7, 3), ('gone', 8, -1);");
  ASSERT_TRUE(apply("book.merged", {{"keepId", "keep"}, {"mergedId", "gone"}}));
  EXPECT_EQ(rows("SELECT * FROM reading_time_totals"), (std::vector<std::string>{"keep|30|1000|9000"}));
  // Day one is 5 + 0 = 5. Day two had only -7 in the merged book, and it still moves over as a row
  // holding 0 instead of being dropped.
  EXPECT_EQ(rows("SELECT * FROM reading_time_daily ORDER BY local_day"),
            (std::vector<std::string>{"keep|2024-01-01|5", "keep|2024-01-02|0"}));
  // Hour 7 is 0 + 3 = 3, and hour 8 turns from -1 into 0.
  EXPECT_EQ(rows("SELECT * FROM reading_time_hourly ORDER BY local_hour"),
            (std::vector<std::string>{"keep|7|3", "keep|8|0"}));
}

// Aliases must stay one step deep. After c goes into b and b into a, the row c|b has to become
// c|a, or a later event naming c would land on a book that is gone. Merging a into b after b went
// into a resolves b to a first, which makes it a merge of a with itself, so it answers false.
TEST_F(BookMerge, Rules) {
  const std::string t1 = T(1000);
  // A case lists its rule, the earlier steps, the step under test, the expected answer, the
  // expected error (empty braces for none) and queries with their rows. In the position cases the
  // percentage decides, not the time: 80 beats 10 and brings its time, status and JSON along, but
  // 90 observed at 2000 stays ahead of 80 observed at 3000, and the status remains unread instead
  // of mixing in "finished".
  run_cases({
      {"keepId equal to mergedId answers false and writes nothing",
       {imported_book("a")},
       merged("a", "a"),
       false,
       {},
       {{kBooks, {"a"}}, {kAliases, {}}}},
      {"merging back a book that was merged resolves to the merged id: false",
       {imported_book("a"), imported_book("b"), merged("a", "b")},
       merged("b", "a"),
       false,
       {},
       {{kBooks, {"a"}}, {kAliases, {"b|a"}}}},
      {"C into B, then B into A: both map to A, the table stays flat",
       {imported_book("a"), imported_book("b"), imported_book("c"), merged("b", "c")},
       merged("a", "b"),
       true,
       {},
       {{kBooks, {"a"}}, {kAliases, {"b|a", "c|a"}}}},
      {"a later event naming C lands on A",
       {imported_book("a"), imported_book("b"), imported_book("c"), merged("b", "c"), merged("a", "b")},
       {"book.starred", {{"bookId", "c"}, {"starred", true}}},
       true,
       {},
       {{"SELECT id, starred FROM books", {"a|1"}}}},
      {"a missing merged book still records the alias and answers true",
       {imported_book("a")},
       merged("a", "ghost"),
       true,
       {},
       {{kBooks, {"a"}}, {kAliases, {"ghost|a"}}}},
      {"annotations move to the kept book",
       {imported_book("a"), imported_book("b"), {"note.created", {{"noteId", "n"}, {"bookId", "b"}}}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT id, book_id FROM annotations", {"n|a"}}}},
      {"chapter digests move over unless the kept book has that chapter",
       {imported_book("a"), imported_book("b"),
        {"book.chapterDigested", {{"bookId", "a"}, {"chapterIndex", 1}, {"summary", "kept"}}},
        {"book.chapterDigested", {{"bookId", "b"}, {"chapterIndex", 1}, {"summary", "merged"}}},
        {"book.chapterDigested", {{"bookId", "b"}, {"chapterIndex", 2}, {"summary", "moved"}}}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT book_id, chapter_index, summary FROM chapter_digests ORDER BY chapter_index",
         {"a|1|kept", "a|2|moved"}}}},
      {"a starred merged book stars the kept book",
       {imported_book("a"), imported_book("b"), {"book.starred", {{"bookId", "b"}, {"starred", true}}}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT starred FROM books", {"1"}}}},
      {"a starred kept book stays starred",
       {imported_book("a"), imported_book("b"), {"book.starred", {{"bookId", "a"}, {"starred", true}}}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT starred FROM books", {"1"}}}},
      {"collection and classification: the kept book's values win, missing ones are taken",
       {imported_book("a"), imported_book("b"),
        {"book.addedToCollection", {{"bookId", "b"}, {"collectionId", "cb"}}},
        {"book.narrativityClassified", {{"bookId", "a"}, {"narrativity", "expository"}}},
        {"book.narrativityClassified", {{"bookId", "b"}, {"narrativity", "narrative"}, {"spoilerSensitive", true}}}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT collection_id, narrativity, spoiler_sensitive FROM books", {"cb|expository|1"}}}},
      {"last_opened_at takes the later one, or the one that is set",
       {imported_book("a"), imported_book("b"), {"book.opened", {{"bookId", "b"}}, 5000}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT last_opened_at FROM books", {T(5000)}}}},
      {"an unchecked kept cover takes the merged book's ready cover",
       {imported_book("a"), imported_book("b"),
        {"book.coverExtracted", {{"bookId", "b"}, {"status", "ready"}, {"coverBlobKey", "cover:b"}}}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT cover_status, cover_blob_key FROM books", {"ready|cover:b"}}}},
      {"a kept cover found missing stays so",
       {imported_book("a"), imported_book("b"), {"book.coverExtracted", {{"bookId", "a"}, {"status", "none"}}},
        {"book.coverExtracted", {{"bookId", "b"}, {"status", "ready"}, {"coverBlobKey", "cover:b"}}}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT cover_status, cover_blob_key FROM books", {"none|NULL"}}}},
      {"the merged book read further gives all four position columns",
       {imported_book("a"), imported_book("b"),
        {"book.progressed", {{"bookId", "a"}, {"progressPercent", 10}, {"status", "reading"}}, 2000},
        {"book.progressed", {{"bookId", "b"}, {"progressPercent", 80}, {"status", "finished"}}, 3000}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT progress_json, progress_observed_at, reading_status, progress_percent FROM books",
         {"{\"cfi\":null,\"currentLocation\":0,\"href\":null,\"progressPercent\":80,\"totalLocations\":0}|3000|"
          "finished|80"}}}},
      {"the kept book read further keeps its position",
       {imported_book("a"), imported_book("b"),
        {"book.progressed", {{"bookId", "a"}, {"progressPercent", 90}}, 2000},
        {"book.progressed", {{"bookId", "b"}, {"progressPercent", 80}, {"status", "finished"}}, 3000}},
       merged("a", "b"),
       true,
       {},
       {{"SELECT progress_observed_at, reading_status, progress_percent FROM books", {"2000|unread|90"}}}},
      {"a merge without mergedId fails before any statement",
       {imported_book("a")},
       {"book.merged", {{"keepId", "a"}}},
       true,
       CommandError("internal", "event book.merged: missing required field `mergedId`"),
       {{kAliases, {}}}},
  });
}

}  // namespace
}  // namespace qm::library
