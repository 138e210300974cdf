// The annotation store functions over a real database: the full-text search rules, the revision token,
// the source check of creation events, the rules of a mutation event and of a page request, and the
// refused page cursors.
#include "reading/annotation_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "db/query.h"
#include "events/event_log.h"
#include "json/cursor_token.h"
#include "reading/annotation_mutations.h"
#include "reading/annotation_pages.h"
#include "reading/annotation_source_check.h"
#include "reading/reading_queries.h"
#include "support/event_test_support.h"
#include "support/test_support.h"

namespace qm::reading {
namespace {

using events::EventRow;
using Json = nlohmann::json;
using testing_support::error_of;
using testing_support::kNoError;

// The connection `conn` comes from the EventDatabase base, which lets one test write annotation
// rows and events side by side, as the revision test does. GoogleTest builds a new fixture object
// for each test, so a test has to put in the rows it relies on.
struct AnnotationStore : ::testing::Test, events::testing::EventDatabase {
  // Stores a row directly through put_annotation, without making an event for it. A left-out
  // `content` stays nullopt and does not become an empty text.
  void put(const std::string& id, const std::string& text, std::optional<std::string> content = std::nullopt,
           const std::string& type = "note", const std::string& book = "b1") {
    Annotation a;
    a.id = id;
    a.book_id = book;
    a.type = type;
    a.text = text;
    a.content = std::move(content);
    // Rows made here tie on both timestamps. The cursor test also depends on this value: "t" sorts
    // before the "u" in its cursor.
    a.created_at = a.updated_at = "t";
    put_annotation(conn, a);
  }
  // Sorting drops the order in which search_annotations found the rows, so the tests state which
  // rows match and not their rank. Expected lists must be written in ascending order. nullopt for
  // `book` or `kind` leaves that filter off.
  std::vector<std::string> search(std::string_view query, std::optional<std::string_view> book = std::nullopt,
                                  std::optional<std::string_view> kind = std::nullopt) {
    std::vector<std::string> ids;
    for (const Annotation& a : search_annotations(conn, query, book, kind)) ids.push_back(a.id);
    std::ranges::sort(ids);
    return ids;
  }
};

TEST_F(AnnotationStore, SearchMatchesWordsPrefixesAndCjkPairs) {
  // This text has the neighbouring pairs 世界, 界和 and 和平. So 世和 finds nothing although both
  // characters are present, and 界 finds this row through 界和 but not the next row, where 界 only
  // ends a pair.
  put("peace", "世界和平");
  put("world", "世界");
  // The word stands in the text and, in capitals, in the content; a search for it must still list
  // the id once.
  put("hello", "hello world", "a note on HELLO");
  // Holds words and signs that a full-text query language can read as syntax, to show that a query
  // containing them matches plain words.
  put("ops", "cats OR dogs \"quoted\" (x)*");
  // This row and the next differ from "hello" in book and in type, which is what the filtered
  // searches at the end tell apart.
  put("other-book", "hello there", std::nullopt, "note", "b2");
  put("highlight", "hello again", std::nullopt, "highlight");
  struct Case {
    const char* rule;
    std::string query;
    std::vector<std::string> ids;
  };
  // `OR` finds "ops" but not the "or" inside "hello world", since a prefix has to begin a word.
  // `NOT cats` needs two words: "ops" has cats but no word starting with not, and "hello" has
  // "note" but no cats, so nothing matches. A query without a single word gives an empty result,
  // neither an error nor the whole table.
  const std::vector<Case> cases = {
      {"a pair inside a longer run", "世界", {"peace", "world"}},
      {"pairs must stand next to each other", "世和", {}},
      {"one character matches pairs that begin with it", "界", {"peace"}},
      {"a word is a prefix in any case", "HEL", {"hello", "highlight", "other-book"}},
      {"every term is required, in text or content", "world hel", {"hello"}},
      {"operators are searched as words", "OR", {"ops"}},
      {"quotes and parentheses separate words", "\"quoted\" (x", {"ops"}},
      {"NOT is a word too", "NOT cats", {}},
      {"punctuation only", " ?! ", {}},
      {"the empty query", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.query), c.ids) << c.rule;
  // The book filter drops "other-book", adding the kind leaves the highlight alone, and the kind
  // without a book reaches across books.
  EXPECT_EQ(search("hello", "b1"), (std::vector<std::string>{"hello", "highlight"}));
  EXPECT_EQ(search("hello", "b1", "highlight"), std::vector<std::string>{"highlight"});
  EXPECT_EQ(search("hello", std::nullopt, "note"), (std::vector<std::string>{"hello", "other-book"}));
}

TEST_F(AnnotationStore, RevisionFollowsTheRowAndItsEvents) {
  put("n1", "text");
  // Dereferenced without a check because the row was stored just above. Both tokens below are
  // computed from this one value, so a difference between them can come only from the event.
  const Annotation a = *query_annotation_by_id(conn, "n1");
  const std::string r1 = annotation_revision(conn, a);
  // The hashed text is a JSON array of the record encoding and an event id, with null while the
  // annotation has no event. A change to the record encoding therefore changes the tokens too.
  EXPECT_EQ(r1, "ann1:" + sha256_hex("[" + encode_annotation_json(a) + ",null]"));
  EXPECT_TRUE(is_annotation_revision_token(r1));
  // Any new event of the annotation moves the token, even one that leaves the row as it was.
  EventRow touched = events::testing::make_event("ev", {1, 0, "d"}, "note.touched");
  // Aggregate type and id tie the event to the annotation; they repeat the row's own type and id.
  touched.aggregate_type = "note";
  touched.aggregate_id = "n1";
  ASSERT_TRUE(events::insert_domain_event(conn, touched, false, std::nullopt));
  // The second array element went from null to the quoted id "ev", and that alone gives a new
  // token.
  EXPECT_EQ(annotation_revision(conn, a), "ann1:" + sha256_hex("[" + encode_annotation_json(a) + ",\"ev\"]"));
  // SHA-256 is 32 bytes, so 64 hex digits. The three refusals break one part of the form each: 63
  // digits, capital digits, another prefix.
  EXPECT_FALSE(is_annotation_revision_token("ann1:" + std::string(63, 'a')));
  EXPECT_FALSE(is_annotation_revision_token("ann1:" + std::string(64, 'A')));
  EXPECT_FALSE(is_annotation_revision_token("ann2:" + std::string(64, 'a')));
  const std::vector<AnnotationWithRevision> list = list_annotations(conn, std::nullopt);
  // Asserted, not expected, because list[0] would be out of range on an empty list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].revision, annotation_revision(conn, a));
}

// Builds a creation event with a fixed anchor. A discarded `range` leaves the key out of the
// payload, which keeps "no range" distinct from a range that is present and null.
EventRow creation(std::string type, Json range) {
  EventRow e;
  e.id = "e";
  e.type = std::move(type);
  e.payload = {{"anchor", "epubcfi(/6/2)"}};
  if (!range.is_discarded()) e.payload["range"] = std::move(range);
  return e;
}

TEST_F(AnnotationStore, SourceCheckOfCreationEvents) {
  // Two kinds of book: 'file' gets a stored digest from the next statement, 'virt' has the format
  // virtual and no blob row.
  conn.exec("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) VALUES "
            "('file', 'T', 'A', 'epub', 'f', 1, 'c', 'u'), ('virt', 'T', 'A', 'virtual', 'f', 1, 'c', 'u')");
  // The key is "bookfile:" followed by the book id. The digest is stored bare as 'abc', while an
  // event names it as "sha256:abc".
  conn.exec("INSERT INTO blob_objects (key, kind, sha256, created_at) VALUES ('bookfile:file', 'book_source', 'abc', 'x')");
  // Built from the type tag, this is a discarded value and not JSON null, so creation() can tell
  // the two apart.
  const Json none = Json::value_t::discarded;
  struct Case {
    const char* rule;
    EventRow event;
    std::string code;  // "" passes
  };
  // The digest is compared by exact case, so ABC is stale against abc. A virtual book has no
  // digest to compare: "virtual:sha256:" passes with nothing after it, and "virtual:sha25" fails
  // because the prefix is cut short. The accepted ranges have no cfi, so this check does not ask
  // for one.
  const std::vector<Case> cases = {
      {"current digest", creation("note.created", {{"bookId", "file"}, {"contentVersion", "sha256:abc"}}), ""},
      {"no range", creation("highlight.created", none), ""},
      {"null range", creation("highlight.created", nullptr), ""},
      {"other event types pass untouched", creation("ask.recorded", {{"bookId", 5}}), ""},
      {"digest in upper case", creation("note.created", {{"bookId", "file"}, {"contentVersion", "sha256:ABC"}}),
       "reader/stale-location"},
      {"an unknown book", creation("note.created", {{"bookId", "virt2"}, {"contentVersion", "sha256:abc"}}),
       "library/book-not-found"},
      {"range not an object", creation("note.created", Json::array()), "annotations/invalid-input"},
      {"bookId not text", creation("note.created", {{"bookId", 1}}), "annotations/invalid-input"},
      {"contentVersion not text", creation("note.created", {{"bookId", "file"}}), "annotations/invalid-input"},
      {"virtual prefix", creation("note.created", {{"bookId", "virt"}, {"contentVersion", "virtual:sha256:"}}), ""},
      {"virtual without prefix", creation("note.created", {{"bookId", "virt"}, {"contentVersion", "virtual:sha25"}}),
       "annotations/invalid-input"},
  };
  for (const Case& c : cases) {
    // error_of returns the thrown CommandError, or one with the code "none" when nothing was
    // thrown; an empty expected code is mapped to that.
    const CommandError e = error_of([&] { reading::check_annotation_source(conn, c.event); });
    EXPECT_EQ(e.code, c.code.empty() ? "none" : c.code) << c.rule << ": " << e.message;
  }
  // Once the blob row has a deleted_at, the event that passed above as "current digest" is stale,
  // although the digest text is still in the row.
  conn.exec("UPDATE blob_objects SET deleted_at = 'x'");
  EXPECT_EQ(error_of([&] {
              reading::check_annotation_source(conn, creation("note.created", {{"bookId", "file"}, {"contentVersion", "sha256:abc"}}));
            }),
            CommandError("reader/stale-location", "Annotation source changed before commit"));
}

// The aggregate id and the id inside the payload are passed separately so that a case can make
// them disagree.
EventRow mutation(std::string type, std::string kind, std::string id, Json payload) {
  EventRow e;
  e.id = "e";
  e.type = std::move(type);
  e.aggregate_type = std::move(kind);
  e.aggregate_id = std::move(id);
  e.payload = std::move(payload);
  return e;
}

// Needs no fixture: the rules are decided from the event alone, without a database.
TEST(AnnotationMutationTarget, EventRules) {
  struct Case {
    const char* rule;
    EventRow event;
    bool accepted;
  };
  // In the blank and over-long cases the aggregate id equals the payload id, so a mismatch cannot
  // be what refuses them. The blank id mixes a space with the ideographic space U+3000, so
  // blankness is not limited to ASCII. A style may be left out but not be null. The long ids are
  // ASCII, so the table does not tell bytes from characters.
  const std::vector<Case> cases = {
      {"ask removed", mutation("ask.removed", "ask", "a", {{"askId", "a"}}), true},
      {"recolour with style", mutation("highlight.recolored", "highlight", "h", {{"highlightId", "h"}, {"color", "pink"}, {"style", "underline"}}), true},
      {"recolour without style", mutation("highlight.recolored", "highlight", "h", {{"highlightId", "h"}, {"color", "blue"}}), true},
      {"recolour red", mutation("highlight.recolored", "highlight", "h", {{"highlightId", "h"}, {"color", "red"}}), false},
      {"recolour style null", mutation("highlight.recolored", "highlight", "h", {{"highlightId", "h"}, {"color", "blue"}, {"style", nullptr}}), false},
      {"an extra key", mutation("note.updated", "note", "n", {{"noteId", "n"}, {"body", "b"}, {"color", "blue"}}), false},
      {"body missing", mutation("note.updated", "note", "n", {{"noteId", "n"}}), false},
      {"creation is not a mutation", mutation("note.created", "note", "n", {{"noteId", "n"}}), false},
      {"payload not an object", mutation("note.removed", "note", "n", Json::array()), false},
      {"blank id", mutation("note.removed", "note", " \u3000", {{"noteId", " \u3000"}}), false},
      {"id of 512 units", mutation("note.removed", "note", std::string(512, 'i'), {{"noteId", std::string(512, 'i')}}), true},
      {"id of 513 units", mutation("note.removed", "note", std::string(513, 'i'), {{"noteId", std::string(513, 'i')}}), false},
      {"another aggregate type", mutation("note.removed", "highlight", "n", {{"noteId", "n"}}), false},
      {"another aggregate id", mutation("note.removed", "note", "m", {{"noteId", "n"}}), false},
  };
  for (const Case& c : cases) {
    const CommandError e = error_of([&] { annotation_mutation_target(c.event); });
    // Refusals share one code and one message, and the whole error is compared; the message does
    // not say which rule was broken.
    const CommandError expected = c.accepted ? kNoError
                                             : CommandError("annotations/invalid-input", "Invalid annotation mutation batch");
    EXPECT_EQ(e, expected) << c.rule;
  }
  EventRow no_aggregate = mutation("note.removed", "note", "n", {{"noteId", "n"}});
  // mutation() fills in the type in any case, so an event without one has to be made by resetting
  // it afterwards.
  no_aggregate.aggregate_type.reset();
  EXPECT_EQ(error_of([&] { annotation_mutation_target(no_aggregate); }).code, "annotations/invalid-input");
}

AnnotationPageQuery page_query(std::optional<std::string> book_id, std::optional<std::string> kind,
                               std::optional<std::string> query, std::optional<std::uint64_t> limit,
                               std::optional<std::string> cursor) {
  // Aggregate initialization goes by position, so this order must follow the member order of
  // AnnotationPageQuery.
  return {std::move(book_id), std::move(kind), std::move(query), limit, std::move(cursor)};
}

TEST_F(AnnotationStore, PageRequestsAndCursorsAreChecked) {
  put("n1", "t");
  const std::string bad_query = "error annotations/invalid-input Invalid annotation page query";
  const std::string bad_cursor = "error annotations/invalid-cursor Cursor is malformed or belongs to another query";
  // Folds the result or the CommandError into one string, so one table column can hold both.
  // Another kind of exception is not caught and fails the test.
  auto outcome = [&](const AnnotationPageQuery& q) {
    try {
      const AnnotationPage page = page_annotations(conn, q);
      return "ok " + std::to_string(page.items.size());
    } catch (const CommandError& e) {
      return "error " + e.code + " " + e.message;
    }
  };
  // Encodes raw JSON text, which lets a case carry a properly encoded token with wrong contents.
  auto token = [](std::string_view json_text) { return qm::json::encode_cursor_token(std::string(json_text)); };
  // The position "u", "n9" lies before the stored row in newest-first order, as "t" is less than
  // "u"; the request that matches this cursor therefore still finds n1.
  const std::string good = token(R"({"v":1,"bookId":null,"kind":"note","query":"t","createdAt":"u","id":"n9"})");
  struct Case {
    const char* rule;
    AnnotationPageQuery q;
    std::string outcome;
  };
  // The request is normalized before it is compared with the cursor: " t " equals the token's "t".
  // Spaces alone count as no query and give the row, while "?!" is a query without words and gives
  // none. The last three tokens agree with the default request except for one member, so that
  // member must be the cause of the refusal.
  const std::vector<Case> cases = {
      {"defaults", page_query({}, {}, {}, {}, {}), "ok 1"},
      {"limit 0", page_query({}, {}, {}, 0, {}), bad_query},
      {"limit 101", page_query({}, {}, {}, 101, {}), bad_query},
      {"limit 100", page_query({}, {}, {}, 100, {}), "ok 1"},
      {"kind with a capital", page_query({}, "Note", {}, {}, {}), bad_query},
      {"blank book", page_query("  ", {}, {}, {}, {}), bad_query},
      {"book of 513 units", page_query(std::string(513, 'b'), {}, {}, {}, {}), bad_query},
      {"query of 501 units", page_query({}, {}, std::string(501, 'q'), {}, {}), bad_query},
      {"query of spaces is no query", page_query({}, {}, "   ", {}, {}), "ok 1"},
      {"punctuation only", page_query({}, {}, "?!", {}, {}), "ok 0"},
      {"the cursor's own query, trimmed", page_query({}, "note", " t ", {}, good), "ok 1"},
      {"another kind", page_query({}, "highlight", "t", {}, good), bad_cursor},
      {"without the kind", page_query({}, {}, "t", {}, good), bad_cursor},
      {"padding", page_query({}, "note", "t", {}, good + "="), bad_cursor},
      {"empty token", page_query({}, {}, {}, {}, ""), bad_cursor},
      {"8193 bytes", page_query({}, {}, {}, {}, std::string(8193, 'A')), bad_cursor},
      {"version 2", page_query({}, {}, {}, {}, token(R"({"v":2,"bookId":null,"kind":null,"query":null,"createdAt":"u","id":"n"})")),
       bad_cursor},
      {"empty createdAt", page_query({}, {}, {}, {}, token(R"({"v":1,"bookId":null,"kind":null,"query":null,"createdAt":"","id":"n"})")),
       bad_cursor},
      {"undeclared member",
       page_query({}, {}, {}, {}, token(R"({"v":1,"bookId":null,"kind":null,"query":null,"createdAt":"u","id":"n","x":1})")),
       bad_cursor},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.q), c.outcome) << c.rule;
}

// A page writes each row's JSON straight from the row; it must be the record encoding of the same row,
// byte for byte, and fail as the record read fails.
TEST_F(AnnotationStore, PageItemsAreTheRecordEncodingOfTheirRows) {
  using Text = std::optional<std::string>;
  // nullopt puts NULL in the column and "" an empty text; the encoding has to keep the two apart.
  struct Row {
    const char* rule;
    std::string id;
    Text cfi_range, chapter_href;
    std::string text;
    Text color, style, content, range_json;
  };
  // The NUL byte is appended by count, because a string built from a plain literal would end at
  // it.
  const std::string controls = std::string("\x01\x1f\x7f", 3) + std::string(1, '\0') + "\b\f\n\r\t";
  // In the third row the quote is byte 8 and the backslash byte 16, the last bytes of the first
  // two eight-byte words; the newline is byte 47, in the seven bytes left after five whole words.
  // In the loose range 12345678901234567890 is above the signed 64-bit maximum but fits the
  // unsigned one.
  const std::vector<Row> rows = {
      {"every optional column NULL", "plain", {}, {}, "t", {}, {}, {}, {}},
      {"escapes in every text", "q\"uote\\d", "c\"\\/", "h\n", "say \"hi\"\\ then\ttab" + controls, "\x1f", "s\"",
       "line\nbreak" + controls, {}},
      {"escapes on both sides of eight-byte words", "w", {}, {}, "1234567\"89abcde\\" + std::string(30, 'x') + "\n",
       {}, {}, {}, {}},
      {"non-ASCII texts", "日本語-é-😀", "é", "章", "和平世界 😀 e\xcc\x81", "ü", {}, "\xe2\x80\xa8 sep", {}},
      {"empty texts", "empty", "", "", "", "", "", "", {}},
      {"a range stored loosely is written canonically", "range", "c", "h", "t", {}, {}, {},
       " { \"b\" : [1.0, -0.0, 1e21, 12345678901234567890, -5, 0.1] , \"a\" : {\"z\": null, \"\\u00e9\": \"\\/\"} } \n"},
      {"a stored null range is written as null", "null-range", {}, {}, "t", {}, {}, {}, "null"},
  };
  // Written in SQL so that range_json can hold text that is not in canonical form. The statement
  // is prepared once and run again with new values for each row.
  auto insert = db::prepare_statement(
      conn,
      "INSERT INTO annotations (id, book_id, type, cfi_range, chapter_href, text, color, style, content, "
      "created_at, updated_at, range_json) VALUES (?1, 'b', 'note', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'u', ?9)");
  // Creation dates fall from 2024-01-09 for row 0 to 2024-01-03 for row 6. The day is the single
  // digit 9 - i, so the scheme holds for at most ten rows.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Newest first: the page keeps the order of the table.
    db::execute(insert, {r.id, r.cfi_range, r.chapter_href, r.text, r.color, r.style, r.content,
                              "2024-01-0" + std::to_string(9 - i), r.range_json});
  }
  const AnnotationPage page = page_annotations(conn, AnnotationPageQuery{});
  ASSERT_EQ(page.items.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // The expected text comes from the other path, a read of the row by id followed by the record
    // encoder.
    EXPECT_EQ(page.items[i].text, encode_annotation_json(*query_annotation_by_id(conn, r.id))) << r.rule;
  }
  // Row 5 is "range". The 48 bytes end inside the name cfiRange and pin the member order and the
  // lack of spaces to a literal, independent of the encoder.
  EXPECT_EQ(page.items[5].text.substr(0, 48), R"({"id":"range","bookId":"b","type":"note","cfiRan)");

  struct Damaged {
    const char* rule;
    const char* sql;
  };
  // X'6869' is plain ASCII, so only its storage as a blob is wrong. In C3 28 the first byte
  // announces a continuation byte that does not follow, and FF never occurs in UTF-8. The damaged
  // range starts with a complete object, so the text after it must be noticed.
  const std::vector<Damaged> damaged = {
      {"a blob where a text belongs", "UPDATE annotations SET cfi_range = X'6869'"},
      {"invalid UTF-8", "UPDATE annotations SET color = CAST(X'C328' AS TEXT)"},
      {"invalid UTF-8 in a required text", "UPDATE annotations SET updated_at = CAST(X'FF' AS TEXT)"},
      {"a range that is not JSON", "UPDATE annotations SET range_json = '{\"a\":1} x'"},
      {"a blob where a required text belongs", "UPDATE annotations SET updated_at = X'6869'"},
  };
  for (const Damaged& d : damaged) {
    // Emptying the table leaves one row, so the UPDATE needs no WHERE and damages do not add up.
    conn.exec("DELETE FROM annotations");
    put("d", "t");
    conn.exec(d.sql);
    const CommandError expected = error_of([&] { query_annotation_by_id(conn, "d"); });
    // Without this check two reads that both succeed would compare as equal and the case would
    // pass.
    EXPECT_NE(expected.code, "none") << d.rule;
    EXPECT_EQ(error_of([&] { page_annotations(conn, AnnotationPageQuery{}); }), expected) << d.rule;
  }
}

}  // namespace
}  // namespace qm::reading
