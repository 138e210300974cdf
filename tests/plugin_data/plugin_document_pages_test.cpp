// Paging plugin documents on a real database: the checks and their order, page sizes and cursors, ties on
// updated_at, the search with its normalisation, cursors of other queries, stale cursors after a write,
// the token defects and the byte budget.
#include "plugin_data/plugin_document_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "db/database.h"
#include "json/cursor_token.h"
#include "plugin_data/plugin_documents.h"
#include "support/shell_test_support.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using Strings = std::vector<std::string>;

// The order of the members matters: the database is opened in `dir`, and `conn` refers into
// `opened`, so each has to be declared after the one it uses. Every test gets a fixture of its own
// and so starts with an empty collection.
struct Pages : ::testing::Test {
  shell::testing::TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  // Stores a document the normal way and then, if a time is given, overwrites updated_at with SQL,
  // because the store call takes no time. The UPDATE selects by id alone, so an id used in two
  // collections would get the new time in both.
  void put(const std::string& id, const std::string& json, std::optional<std::string> book = std::nullopt,
           std::string collection = "words", std::string updated_at = "") {
    put_plugin_document(conn, "p", collection, id, json, book, std::nullopt);
    if (!updated_at.empty()) {
      conn.exec("UPDATE plugin_documents SET updated_at = '" + updated_at + "' WHERE id = '" + id + "'");
    }
  }
  PluginDocumentPage page(PluginDocumentPageQuery q, std::string collection = "words", std::string plugin = "p") {
    return page_plugin_documents(conn, plugin, collection, std::move(q));
  }
  // The reference points into the given page, so that page must outlive its use; callers with a
  // temporary page copy what they need within the same expression. A stale page makes std::get
  // throw, which fails the test.
  static const PluginDocumentPageReady& ready(const PluginDocumentPage& p) {
    return std::get<PluginDocumentPageReady>(p);
  }
  static Strings ids(const PluginDocumentPage& p) {
    Strings out;
    for (const auto& d : ready(p).items) out.push_back(d.id);
    return out;
  }
  // Returns the error instead of letting it escape, so that a test can compare code and message
  // together. A page that is not refused gives the code "none", which makes the comparison fail
  // with a readable value.
  CommandError refusal(PluginDocumentPageQuery q, std::string collection = "words", std::string plugin = "p") {
    try {
      page(std::move(q), std::move(collection), std::move(plugin));
    } catch (const CommandError& e) {
      return e;
    }
    return CommandError("none", "");
  }
};


TEST_F(Pages, DefaultsLimitsAndCursors) {
  for (int i = 0; i < 60; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-01-01T00:00:%02d.000Z", i);
    // Document d00 gets second 00 and d59 second 59, so the order by time is known and has no ties
    // here.
    put(fmt::format("d{:02}", i), "{}", std::nullopt, "words", at);
  }
  // An empty query takes the defaults: 50 documents, newest first. Of the 60 documents this page
  // holds d59 down to d10.
  const PluginDocumentPage first = page({});
  ASSERT_EQ(ids(first).size(), 50u);
  EXPECT_EQ(ids(first).front(), "d59");
  ASSERT_TRUE(ready(first).next_cursor);
  // The second page asks for 200 where the first left the limit unset, and the cursor still works:
  // the limit is not part of the query a cursor belongs to. The remaining ten are d09 to d00, and
  // with nothing left there is no further cursor.
  const PluginDocumentPage rest = page({std::nullopt, std::nullopt, 200, std::nullopt, ready(first).next_cursor});
  EXPECT_EQ(ids(rest).size(), 10u);
  EXPECT_EQ(ids(rest).back(), "d00");
  EXPECT_EQ(ready(rest).next_cursor, std::nullopt);
  // 0 and 201 lie just outside the range on either side. They are refused, not clamped to the
  // nearest allowed limit.
  EXPECT_EQ(refusal({std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}),
            CommandError::plugin_invalid_argument("Document page limit must be 1..200"));
  EXPECT_EQ(refusal({std::nullopt, std::nullopt, 201, std::nullopt, std::nullopt}),
            CommandError::plugin_invalid_argument("Document page limit must be 1..200"));
}

TEST_F(Pages, TiesComeInIdOrderAndPagingVisitsEachOnce) {
  // Inserted as b, c, a, so that neither direction could pass by returning the order of insertion.
  for (const char* id : {"b", "c", "a"}) put(id, "{}", std::nullopt, "words", "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(ids(page({std::nullopt, std::nullopt, 3, std::nullopt, std::nullopt})), (Strings{"c", "b", "a"}));
  // Three documents fill a page of three exactly, yet no cursor is given. A cursor therefore means
  // that more documents follow, not merely that the page is full.
  EXPECT_EQ(ready(page({std::nullopt, std::nullopt, 3, std::nullopt, std::nullopt})).next_cursor, std::nullopt);
  for (bool oldest : {false, true}) {
    Strings seen;
    std::optional<std::string> cursor;
    // The first round has to run without a cursor, so the end is tested after the page is read.
    // With a limit of 1 every page boundary falls between documents of equal time, where a cursor
    // holding the time alone would skip or repeat some.
    do {
      const PluginDocumentPage p = page({std::nullopt, std::nullopt, 1, oldest, cursor});
      for (const auto& id : ids(p)) seen.push_back(id);
      cursor = ready(p).next_cursor;
    } while (cursor);
    EXPECT_EQ(seen, oldest ? (Strings{"a", "b", "c"}) : (Strings{"c", "b", "a"}));
  }
  // The pages are c, b and then a. The cursor stands at b, whose time equals that of a, so the id
  // has to decide what comes next.
  const PluginDocumentPage two = page({std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt});
  EXPECT_EQ(ids(two), (Strings{"c", "b"}));
  EXPECT_EQ(ids(page({std::nullopt, std::nullopt, 2, std::nullopt, ready(two).next_cursor})), Strings{"a"});
}

// A cursor continues right after the last document of its page in every form of the page statement
// (with and without a book and a search, in both directions), ties on updated_at included.
TEST_F(Pages, CursorsContinueAfterTheirPageInEveryForm) {
  // The set is built for overlap: b, c and d share one time, book b1 holds a, c, d and f, and
  // "tea" occurs in a, b, d and f. Each filter thus removes something from the tie, and both
  // together leave a, d and f.
  put("a", R"({"t":"tea"})", "b1", "words", "2024-01-01T00:00:01.000Z");
  put("b", R"({"t":"tea"})", "b2", "words", "2024-01-01T00:00:02.000Z");
  put("c", R"({"t":"no"})", "b1", "words", "2024-01-01T00:00:02.000Z");
  put("d", R"({"t":"tea"})", "b1", "words", "2024-01-01T00:00:02.000Z");
  put("e", R"({"t":"no"})", "b2", "words", "2024-01-01T00:00:03.000Z");
  put("f", R"({"t":"tea"})", "b1", "words", "2024-01-01T00:00:04.000Z");
  struct Case {
    std::optional<std::string> book;
    std::optional<std::string> search;
    Strings newest_first;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"f", "e", "d", "c", "b", "a"}},
      {"b1", std::nullopt, {"f", "d", "c", "a"}},
      {std::nullopt, "tea", {"f", "d", "b", "a"}},
      {"b1", "tea", {"f", "d", "a"}},
  };
  for (const Case& c : cases) {
    for (const bool oldest : {false, true}) {
      SCOPED_TRACE(c.book.value_or("-") + " " + c.search.value_or("-") + (oldest ? " oldest" : " newest"));
      // Limit 1 puts a boundary after each document. Limit 2 without filters gives f e, d c, b a
      // when newest first, so one boundary falls inside the tie of d, c and b.
      for (const std::uint64_t limit : {1u, 2u}) {
        Strings seen;
        std::optional<std::string> cursor;
        do {
          const PluginDocumentPage p = page({c.book, c.search, limit, oldest, cursor});
          for (const auto& id : ids(p)) seen.push_back(id);
          cursor = ready(p).next_cursor;
        } while (cursor);
        Strings expected = c.newest_first;
        // Oldest first is the exact mirror of newest first because the id order among ties turns
        // round with the time order. If ids kept one direction, b, c and d would come out wrong
        // here.
        if (oldest) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected) << "limit " << limit;
      }
    }
  }
}

// A search looks at member names and numbers as well as strings, and a cursor works only for the
// query that produced it.
TEST_F(Pages, SearchBooksAndForeignCursors) {
  put("string", R"({"text":"TEA time"})", "b1", "words", "2024-01-01T00:00:01.000Z");
  put("key", R"({"greenTeaNotes":1})", "b2", "words", "2024-01-01T00:00:02.000Z");
  put("number", R"({"n":42})", std::nullopt, "words", "2024-01-01T00:00:03.000Z");
  put("digits", R"({"s":"x42y"})", std::nullopt, "words", "2024-01-01T00:00:04.000Z");
  put("neither", R"({"s":"coffee"})", "b1", "words", "2024-01-01T00:00:05.000Z");
  // Searches run oldest first, so results come in the order in which the documents are put below.
  const auto search = [&](std::string q, std::optional<std::uint64_t> limit = std::nullopt) {
    return page({std::nullopt, std::move(q), limit, true, std::nullopt});
  };
  // The search is trimmed and compared without regard to case: " Tea " finds "TEA time" in a value
  // and "greenTeaNotes" in a member name.
  EXPECT_EQ(ids(search(" Tea ")), (Strings{"string", "key"}));
  // 42 is found both as a JSON number and inside the string "x42y".
  EXPECT_EQ(ids(search("42")), (Strings{"number", "digits"}));
  // A search of blanks only counts as no search, so all five documents come back.
  EXPECT_EQ(ids(search("   ")).size(), 5u);
  EXPECT_EQ(ids(page({"b1", std::nullopt, std::nullopt, true, std::nullopt})), (Strings{"string", "neither"}));
  // The normalisation goes beyond ASCII: the no-break space is trimmed like a blank, and accented
  // capitals become small letters.
  EXPECT_EQ(normalize_document_search("  ÉTÉ\u00A0"), "été");

  const auto cursor = ready(search(" Tea ", 1)).next_cursor;
  ASSERT_TRUE(cursor);
  // The cursor was made by " Tea " and is used with "tea". Both normalise to the same text, so
  // they are one query and the page continues with the second match.
  EXPECT_EQ(ids(page({std::nullopt, "tea", 1, true, cursor})), Strings{"key"});
  const CommandError foreign = CommandError::plugin_invalid_argument("Document cursor belongs to a different query");
  // Each of the five refusals changes one thing against the accepted call above: the search, the
  // book, the direction, the collection, the plugin. A part dropped from the comparison would let
  // exactly one of them through.
  EXPECT_EQ(refusal({std::nullopt, "coffee", 1, true, cursor}), foreign);
  EXPECT_EQ(refusal({"b1", "tea", 1, true, cursor}), foreign);
  EXPECT_EQ(refusal({std::nullopt, "tea", 1, false, cursor}), foreign);
  EXPECT_EQ(refusal({std::nullopt, "tea", 1, true, cursor}, "other"), foreign);
  EXPECT_EQ(refusal({std::nullopt, "tea", 1, true, cursor}, "words", "q"), foreign);
}

TEST_F(Pages, AWriteToTheCollectionMakesItsCursorsStale) {
  for (const char* id : {"a", "b", "c"}) put(id, "{}");
  const auto cursor = ready(page({std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt})).next_cursor;
  // A write to another collection leaves the cursor usable, because the generation it carries
  // belongs to its own collection.
  put("x", "{}", std::nullopt, "other");
  EXPECT_TRUE(std::holds_alternative<PluginDocumentPageReady>(
      page({std::nullopt, std::nullopt, 1, std::nullopt, cursor})));
  // The new document moves the generation of "words" on, so the old cursor no longer matches. The
  // answer is a normal page value with the status "stale-cursor" and not an error, so a caller can
  // tell it from a bad request and start again.
  put("d", "{}");
  const PluginDocumentPage stale = page({std::nullopt, std::nullopt, 1, std::nullopt, cursor});
  EXPECT_EQ(stale, PluginDocumentPage{PluginDocumentPageStale{}});
  EXPECT_EQ(encode_plugin_document_page(stale), R"({"status":"stale-cursor"})");
}

TEST_F(Pages, TokenDefectsAndChecksInOrder) {
  // All other parts stay unset, which is the query the hand-made tokens below describe: no book,
  // no search, newest first.
  const auto with_cursor = [](std::string token) {
    return PluginDocumentPageQuery{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(token)};
  };
  // The length is judged before the content, so an oversized token gets a message of its own.
  EXPECT_EQ(refusal(with_cursor(std::string(8193, 'A'))), CommandError::plugin_invalid_argument("Document cursor is too large"));
  const std::string v1 = json::encode_cursor_token(
      R"({"version":1,"pluginId":"p","collection":"words","bookId":null,"query":null,"oldestFirst":false,)"
      R"("generation":"g","updatedAt":"t","id":"i"})");
  // The token itself is well formed, as its use further down shows; the added "=" alone makes it
  // invalid, so padding is not accepted.
  EXPECT_EQ(refusal(with_cursor(v1 + "=")), CommandError::plugin_invalid_argument("Invalid document cursor"));
  EXPECT_EQ(refusal(with_cursor("not json")), CommandError::plugin_invalid_argument("Invalid document cursor"));
  const std::string v2 = json::encode_cursor_token(
      R"({"version":2,"pluginId":"p","collection":"words","bookId":null,"query":null,"oldestFirst":false,)"
      R"("generation":"g","updatedAt":"t","id":"i"})");
  // The version is treated as part of the query: a readable token of version 2 is reported as
  // foreign, not as malformed.
  EXPECT_EQ(refusal(with_cursor(v2)), CommandError::plugin_invalid_argument("Document cursor belongs to a different query"));
  // A well-formed cursor of a collection without a generation is stale, not an error.
  EXPECT_EQ(page(with_cursor(v1)), PluginDocumentPage{PluginDocumentPageStale{}});

  // An empty plugin id, a capital in the collection name and an empty book id are each refused
  // before any page is read. An empty book id is thus an error and does not mean "any book".
  EXPECT_EQ(refusal({}, "words", ""), CommandError::plugin_invalid_argument("Invalid document identifier"));
  EXPECT_EQ(refusal({}, "Words"), CommandError::plugin_invalid_argument("Invalid collection name"));
  EXPECT_EQ(refusal({"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}), CommandError::plugin_invalid_argument("Invalid document identifier"));
  EXPECT_EQ(refusal({std::nullopt, "a\tb", std::nullopt, std::nullopt, std::nullopt}),
            CommandError::plugin_invalid_argument("Document search must be at most 1024 UTF-8 bytes without control characters"));
  // One byte over the limit of 1024. It gives the same message as the tab above, so the text alone
  // does not tell which of the two rules was broken.
  EXPECT_EQ(refusal({std::nullopt, std::string(1025, 'a'), std::nullopt, std::nullopt, std::nullopt}),
            CommandError::plugin_invalid_argument("Document search must be at most 1024 UTF-8 bytes without control characters"));
  // The search is checked before the limit.
  EXPECT_EQ(refusal({std::nullopt, "a\tb", 0, std::nullopt, std::nullopt}),
            CommandError::plugin_invalid_argument("Document search must be at most 1024 UTF-8 bytes without control characters"));
}

TEST_F(Pages, TheByteBudgetEndsPagesEarly) {
  // Each text is 3 MiB plus two quotes, so one fits a page and two together do not.
  const std::string big = "\"" + std::string(3 * 1024 * 1024, 'x') + "\"";
  for (const char* id : {"a", "b"}) put(id, big);
  const PluginDocumentPage first = page({std::nullopt, std::nullopt, 10, true, std::nullopt});
  // The page ends after one document although ten were allowed. A short page is therefore no sign
  // of the end; the cursor is.
  EXPECT_EQ(ids(first), Strings{"a"});
  ASSERT_TRUE(ready(first).next_cursor);
  const PluginDocumentPage second = page({std::nullopt, std::nullopt, 10, true, ready(first).next_cursor});
  EXPECT_EQ(ids(second), Strings{"b"});
  EXPECT_EQ(ready(second).next_cursor, std::nullopt);
  // The text is 4 MiB and 3 bytes with its quotes. The direct store call takes it, while a batch
  // would refuse a document of that size.
  put("huge", "\"" + std::string(4 * 1024 * 1024 + 1, 'x') + "\"", std::nullopt, "huge");
  // A document too large for any page is an error. An empty page with a cursor would bring the
  // caller back to the same document for ever.
  EXPECT_EQ(refusal({}, "huge"), CommandError("plugin/quota-exceeded", "Document exceeds page byte budget"));
}

TEST_F(Pages, AStoredTextThatIsNotJsonFailsOnlyASearch) {
  // The store call does not parse what it is given, so such a text can be stored in the first
  // place.
  put("bad", "not json");
  EXPECT_EQ(ids(page({})), Strings{"bad"});
  // A search has to look into the JSON and fails on this text, while the plain page above hands it
  // out unread. Only the code is compared, not the message.
  EXPECT_EQ(refusal({std::nullopt, "x", std::nullopt, std::nullopt, std::nullopt}).code, "db/error");
}

// The page reads its columns by position; a damaged stored row fails with the same text as the by-name
// mapping of a single document gives, naming the column and its place. The page statement is kept in
// the connection's cache, so each case also shows that a failed page leaves it usable for the next.
TEST_F(Pages, ADamagedRowFailsAsTheByNameMappingDoes) {
  struct Case {
    std::string_view damage;  // the update that damages document "d"
    CommandError error;
  };
  // The index in each message is the column's place in the row: json 1, book_id 2, anchor 3,
  // revision 5. The invalid UTF-8 text has two indexes: its column is 1, and the bad byte is the
  // second of three, so it is also at 1.
  const std::vector<Case> cases = {
      {"UPDATE plugin_documents SET json = CAST('{}' AS BLOB)",
       CommandError("db/error", "Invalid column type Blob at index: 1, name: json")},
      {"UPDATE plugin_documents SET json = CAST(X'7BFF7D' AS TEXT)",
       CommandError("db/error", "Conversion error from type Text at index: 1, invalid utf-8 sequence from index 1")},
      // book_id and anchor have TEXT affinity: a number is stored as its text, bytes stay bytes.
      {"UPDATE plugin_documents SET book_id = X'62'",
       CommandError("db/error", "Invalid column type Blob at index: 2, name: book_id")},
      {"UPDATE plugin_documents SET anchor = X'61'",
       CommandError("db/error", "Invalid column type Blob at index: 3, name: anchor")},
      {"UPDATE plugin_documents SET revision = X'00'",
       CommandError("db/error", "Invalid column type Blob at index: 5, name: revision")},
  };
  for (const Case& c : cases) {
    // Each round starts from one fresh document. The damaging UPDATE has no WHERE clause, so the
    // table must hold nothing else, and damage from the round before must be gone.
    conn.exec("DELETE FROM plugin_documents");
    put("d", "{}", "b1");
    conn.exec(c.damage);
    const auto single = [&] { (void)get_plugin_document(conn, "p", "words", "d"); };
    // The page and the single read are held to the same expected error, so the two ways of reading
    // a row cannot drift apart.
    EXPECT_EQ(refusal({}), c.error) << c.damage;
    try {
      single();
      // Without this line a single read that succeeds on the damaged row would pass unnoticed,
      // since the comparison stands in the catch block.
      ADD_FAILURE() << c.damage << ": the single read succeeded";
    } catch (const CommandError& e) {
      EXPECT_EQ(e, c.error) << c.damage;
    }
  }
  // The last case has no later round to show that its failure left the statement usable, so one
  // good page is read at the end.
  conn.exec("DELETE FROM plugin_documents");
  put("d", "{}");
  EXPECT_EQ(ids(page({})), Strings{"d"});
}

}  // namespace
}  // namespace qm::plugin_data
