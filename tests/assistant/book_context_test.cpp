// The book context snapshot over a real database: the whole reply for a small book (member order, what is
// left out), the budget at its exact limits, the stored position's checks, the content version rules for
// books with a file and for virtual books, damaged stored texts, and the profile gate in front of it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/query.h"
#include "events/projection_state.h"
#include "assistant/book_context.h"
#include "support/book_digest_test_support.h"

namespace qm::assistant {
namespace {

using testing_support::error_of;

// Covers two kinds of refusal below: an unusable book id and a context that exceeds its budget.
const CommandError kInvalidSource = CommandError::memory_invalid_input("Invalid book context source");

class BookContext : public testing::BookDigestDatabase {
 protected:
  void SetUp() override {
    BookDigestDatabase::SetUp();
    // Gives b1 the content hash abc, so in these tests a digest is current when it was stored
    // under sha256:abc.
    book_with_file("b1");
  }
  // The arguments are pasted into the SQL text as they are, so a single quote in one of them would
  // end the literal early; double quotes are harmless.
  void memory(std::string_view id, std::string_view scope, std::string_view content, std::string_view status) {
    exec(fmt::format("INSERT INTO memories (id, scope, kind, content, importance, evidence_count, status, created_at, "
                     "updated_at) VALUES ('{}', '{}', 'fact', '{}', 0.5, 1, '{}', 't', 't')",
                     id, scope, content, status));
  }
  // Doubled braces come out of the formatter as single ones, so the characters text is
  // [{"name":"Ann"}]. Relations and digest version are left to the column defaults, which the
  // replies show as [] and 1.
  void digest(std::int64_t index, std::string_view content_version) {
    exec(fmt::format("INSERT INTO chapter_digests (book_id, chapter_index, chapter_href, summary, characters_json, "
                     "flavor, updated_at, content_version) VALUES ('b1', {0}, 'c{0}.xhtml', 'S{0}', "
                     "'[{{\"name\":\"Ann\"}}]', 'narrative', 't', '{1}')",
                     index, content_version));
  }
  std::string context(std::optional<std::string> content_version = std::nullopt, std::string_view id = "b1") {
    return read_book_context(conn(), id, content_version);
  }
};

TEST_F(BookContext, TheWholeContextOfASmallBook) {
  // Of the stored position only href reaches the reply; progressPercent does not appear in it.
  exec("UPDATE books SET narrativity = 'narrative', spoiler_sensitive = 1, reading_status = 'reading', "
       "progress_json = '{\"progressPercent\":5,\"href\":\"c1.xhtml\"}' WHERE id = 'b1'");
  // The last two arguments are SQL literals, hence their inner quotes. The hash def comes back as
  // textHash.
  insert_blob("booktext:b1", "'def'", "'blobs/t'");
  memory("m1", "book:b1", "Likes \"storms\"", "active");
  // Dropped for its status, while m2 below is dropped for its scope; only m1 meets both
  // conditions.
  memory("m0", "book:b1", "gone", "forgotten");
  memory("m2", "book:b2", "other book", "active");
  // Both rows carry the same stamps and a2 goes in first, yet the reply starts with a1, so
  // insertion order does not decide.
  exec("INSERT INTO annotations (id, book_id, type, chapter_href, text, content, created_at, updated_at) VALUES "
       "('a2', 'b1', 'highlight', NULL, 'Quote two', NULL, 't', 't'), "
       "('a1', 'b1', 'note', 'c1.xhtml', 'Quote one', 'My note', 't', 't')");
  // Stored out of order to show that the reply sorts by chapter index. Chapter 1 is missing from
  // it because its digest belongs to another content version.
  digest(2, "sha256:abc");
  digest(0, "sha256:abc");
  digest(1, "sha256:old");
  // Compared byte for byte, so member order counts. Characters and relations are strings holding
  // JSON text, not nested arrays, which is why their quotes are escaped.
  EXPECT_EQ(context(),
            R"({"annotations":[{"href":"c1.xhtml","id":"a1","kind":"note","note":"My note","quote":"Quote one"},)"
            R"({"href":null,"id":"a2","kind":"highlight","note":null,"quote":"Quote two"}],)"
            R"("bookId":"b1","contentHash":"abc",)"
            R"("digests":[{"characters":"[{\"name\":\"Ann\"}]","flavor":"narrative","href":"c0.xhtml","index":0,)"
            R"("relations":"[]","summary":"S0","version":1},)"
            R"({"characters":"[{\"name\":\"Ann\"}]","flavor":"narrative","href":"c2.xhtml","index":2,)"
            R"("relations":"[]","summary":"S2","version":1}],)"
            R"("flavor":"narrative","format":"epub","href":"c1.xhtml",)"
            R"("memories":[{"id":"m1","kind":"fact","text":"Likes \"storms\""}],)"
            R"("readingStatus":"reading","spoilerSensitive":true,"textHash":"def"})");
  // The book's own version may be named; the digests are the same.
  EXPECT_EQ(context("sha256:abc"), context());
}

TEST_F(BookContext, AnEmptyBookWithoutBlobs) {
  insert_book("b2");
  // Nothing is left out for an empty book: absent values are written as null and empty lists as
  // [], so the reply has the same members as a full one.
  EXPECT_EQ(context(std::nullopt, "b2"),
            R"({"annotations":[],"bookId":"b2","contentHash":null,"digests":[],"flavor":null,"format":"epub",)"
            R"("href":null,"memories":[],"readingStatus":"unread","spoilerSensitive":null,"textHash":null})");
  // With no file b2 has no version, so naming one cannot match. For b1 the named version is
  // compared with sha256:abc.
  EXPECT_EQ(error_of([&] { context("sha256:abc", "b2"); }), CommandError::memory_conflict("Context source changed"));
  EXPECT_EQ(error_of([&] { context("sha256:other"); }), CommandError::memory_conflict("Context source changed"));
  EXPECT_EQ(error_of([&] { context(std::nullopt, "nobody"); }),
            CommandError::reader_book_not_found("Context book no longer exists"));
  // The explicit length 2 keeps the NUL inside the id; built from the pointer alone, the view
  // would stop after b.
  for (std::string_view id : {std::string_view(" "), std::string_view("b\0", 2)})
    EXPECT_EQ(error_of([&] { context(std::nullopt, id); }), kInvalidSource);
}

TEST_F(BookContext, AVirtualBookShowsTheDigestsOfTheVersionGiven) {
  exec("UPDATE books SET format = 'virtual' WHERE id = 'b1'");
  digest(0, "virtual:sha256:one");
  digest(1, "virtual:sha256:two");
  // The searched text begins at the opening of the list, so it matches only if chapter 1 comes
  // first and chapter 0 was filtered out.
  EXPECT_NE(context("virtual:sha256:two").find(R"("digests":[{"characters":"[{\"name\":\"Ann\"}]","flavor":"narrative","href":"c1.xhtml","index":1,)"),
            std::string::npos);
  EXPECT_NE(context().find(R"("digests":[],)"), std::string::npos);
  // For a virtual book the given version only filters. An unknown one yields an empty list, where
  // a book with a file reports a changed source.
  EXPECT_NE(context("anything").find(R"("digests":[],)"), std::string::npos);
}

// A position may be JSON null or an object whose href is absent or null; each of these reads as no
// href. Any other shape in the table is an error, not a missing position.
TEST_F(BookContext, TheStoredPositionIsChecked) {
  const struct {
    const char* progress;
    std::optional<CommandError> error;
  } cases[] = {
      {"null", std::nullopt},
      {"{\"cfi\":\"x\"}", std::nullopt},
      {"{\"href\":null}", std::nullopt},
      {"[1]", CommandError::db("Invalid persisted reading position")},
      {"{\"href\":3}", CommandError::db("Invalid persisted reading position")},
  };
  for (const auto& c : cases) {
    exec(fmt::format("UPDATE books SET progress_json = '{}' WHERE id = 'b1'", c.progress));
    if (c.error) EXPECT_EQ(error_of([&] { context(); }), *c.error) << c.progress;
    else EXPECT_NE(context().find(R"("href":null,)"), std::string::npos) << c.progress;
  }
  exec("UPDATE books SET progress_json = '{oops' WHERE id = 'b1'");
  // Only the code is compared, which keeps the test independent of the parser's wording.
  EXPECT_EQ(error_of([&] { context(); }).code, "internal");
}

TEST_F(BookContext, TheBudgetHoldsAtItsExactLimits) {
  // 8192 annotations of 1024 bytes each: exactly 8192 rows and 8,388,608 bytes.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8192) "
       "INSERT INTO annotations (id, book_id, type, text, created_at, updated_at) "
       "SELECT printf('a%05d', i), 'b1', 'highlight', hex(zeroblob(512)), 't', 't' FROM n");
  // The texts alone make up the sum: hex writes two digits a byte, so 512 zero bytes give 1024.
  // Ids, types and stamps therefore add nothing to the measure.
  EXPECT_EQ(measure_book_context(conn(), "book:b1", "b1", "sha256:abc").bytes, kContextByteBudget);
  EXPECT_NO_THROW(context());
  // Memories of other scopes and digests of other versions count for nothing.
  memory("m1", "book:b2", "x", "active");
  // Right scope, but not active, so it is not counted either.
  memory("m2", "book:b1", "x", "superseded");
  digest(0, "sha256:old");
  EXPECT_NO_THROW(context());
  // One byte too many, 8,388,609, with the row count still at 8192. A note's content counts as
  // well as its quote.
  exec("UPDATE annotations SET content = 'x' WHERE id = 'a00001'");
  EXPECT_EQ(error_of([&] { context(); }), kInvalidSource);
  exec("UPDATE annotations SET content = NULL WHERE id = 'a00001'");
  // An empty memory adds no bytes but is row 8193, so the row limit spans memories and annotations
  // together. The line above first takes the extra byte back, leaving rows as the only excess.
  memory("m3", "book:b1", "", "active");
  EXPECT_EQ(error_of([&] { context(); }), kInvalidSource);
  // Multi-byte text counts its UTF-8 bytes.
  exec("DELETE FROM memories; DELETE FROM annotations WHERE id != 'a00001'");
  exec("UPDATE annotations SET text = 'é' WHERE id = 'a00001'");
  // One character, two bytes in UTF-8. The digest stored above under sha256:old still exists but
  // adds nothing when no version is given.
  EXPECT_EQ(measure_book_context(conn(), "book:b1", "b1", std::nullopt).bytes, 2);
}

// A damaged stored text fails the read with the query frame's error, and the lists are read memories,
// annotations, digests: the first damaged one is the one reported.
TEST_F(BookContext, ADamagedStoredTextFailsTheRead) {
  // The damaged bytes are 41 FF: A is valid and FF can never occur in UTF-8, so the fault lies at
  // index 1. The column number tells which query failed, 3 for a digest's summary and 2 for a
  // memory's content.
  const auto bad_utf8 = [](int column) {
    return db::column_conversion_failure_error(SQLITE_TEXT, column, "invalid utf-8 sequence from index 1");
  };
  memory("m1", "book:b1", "ok", "active");
  digest(0, "sha256:abc");
  exec("UPDATE chapter_digests SET summary = CAST(X'41FF' AS TEXT)");
  EXPECT_EQ(error_of([&] { context(); }), bad_utf8(3));
  // The digest stays damaged from the step before, so the change from column 3 to column 2 shows
  // that memories are read first.
  exec("UPDATE memories SET content = CAST(X'41FF' AS TEXT)");
  EXPECT_EQ(error_of([&] { context(); }), bad_utf8(2));
  // Without the cast this is a BLOB, so the value has the wrong type even though its single byte
  // would be valid text.
  exec("UPDATE memories SET content = X'41'");
  EXPECT_EQ(error_of([&] { context(); }).code, "db/error");
}

TEST_F(BookContext, TheProfileMustBeFullyProjected) {
  exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-agent-profile', '{}', 't')");
  EXPECT_EQ(error_of([&] { context(); }),
            CommandError::memory_conflict("Legacy profile summary must be initialized first"));
  // The legacy row is still there, so both reasons to refuse now hold, and the stale projection is
  // the one reported.
  events::set_projections_stale(conn(), true);
  EXPECT_EQ(error_of([&] { context(); }), CommandError::memory_conflict("Profile projection is awaiting replay"));
}

}  // namespace
}  // namespace qm::assistant
