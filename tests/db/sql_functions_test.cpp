// The SQL functions on a real connection: registration (flags, argument counts, the mapped failure),
// results through SQL, every refused argument with its exact error, the plugin document matcher, and the
// annotation index rebuild feeding a MATCH built by the query builder.
#include "db/sql_functions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "reading/fts_segment.h"

namespace qm::db {
namespace {

using ::testing::StartsWith;

// Gives each test its own in-memory database with the functions registered on it, so no table or
// failed statement carries over. The helpers run the queries: integer and segment check the type
// of the result before they hand it on, and failure turns the thrown error into a value that a
// test can compare.
class SqlFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    register_sql_functions(conn_);
  }

  // Reads the first column of the first row only. The type check is needed because SQLite converts
  // on reading: a NULL would come back as 0 and pass where 0 is the expected answer.
  std::int64_t integer(std::string_view query) {
    auto st = conn_.prepare(query);
    EXPECT_TRUE(st.step()) << query;
    EXPECT_EQ(st.column_type(0), SQLITE_INTEGER) << query;
    return st.column_int64(0);
  }

  // The text is bound, not written into the SQL, so quotes and an embedded NUL reach the function
  // unchanged. One binding serves both uses of ?1.
  std::string segment(std::string_view text) {
    auto st = conn_.prepare("SELECT qm_fts_segment(?1), typeof(qm_fts_segment(?1))");
    st.bind(1, text);
    EXPECT_TRUE(st.step());
    // Keeps an empty text result apart from NULL, which could otherwise both read as an empty
    // string.
    EXPECT_EQ(st.column_text(1), "text");
    // Copied into a string of its own, because the column's memory goes with the statement when
    // this function returns.
    return std::string(st.column_text(0));
  }

  // Both preparing and stepping are inside the try: a wrong argument count or a missing table is
  // found on preparing, a refused argument only when the function runs. Every row is stepped, so
  // an error after the first row is found too.
  CommandError failure(std::string_view query) {
    try {
      auto st = conn_.prepare(query);
      while (st.step()) {
      }
    } catch (const CommandError& e) {
      return e;
    }
    // Reached only when nothing was thrown. The test is marked as failed here, and the returned
    // error merely lets the caller's comparisons go on.
    ADD_FAILURE() << "expected a failure: " << query;
    return internal_error("none");
  }

  // Opened in SetUp. Statements in the tests are locals, so they end before the connection does.
  sql::Connection conn_;
};

TEST_F(SqlFunctions, RegisteredDeterministicWithTheirArgumentCounts) {
  // An underscore matches any character in LIKE, so it is escaped to keep the prefix literal. The
  // order by name makes the rows comparable with a fixed list.
  auto st = conn_.prepare(
      "SELECT name, narg, enc, flags FROM pragma_function_list WHERE name LIKE 'qm\\_%' ESCAPE '\\' ORDER BY name");
  std::vector<std::string> rows;
  while (st.step()) {
    rows.push_back(fmt::format("{} {} {} {}", st.column_text(0), st.column_int64(1), st.column_text(2),
                               st.column_int64(3)));
  }
  // The list is compared whole: a function added under this prefix, another argument count or a
  // changed flag fails here.
  EXPECT_EQ(rows, (std::vector<std::string>{"qm_fts_segment 1 utf8 2048", "qm_plugin_document_matches 2 utf8 2048",
                                            "qm_progress_compare 2 utf8 2048"}));

  // Only deterministic functions may appear in an index expression.
  conn_.exec("CREATE TABLE t(x TEXT); CREATE INDEX ix_t ON t(qm_fts_segment(x));");
  // The insert already runs the function, to compute the index key. Three ideographs give two
  // overlapping pairs, 中文 and 文字.
  conn_.exec("INSERT INTO t VALUES ('中文字')");
  EXPECT_EQ(integer("SELECT count(*) FROM t WHERE qm_fts_segment(x) = '中文 文字'"), 1);

  // SQLite itself checks the count while preparing, so the function is not called. Only the start
  // of the message is compared.
  const auto wrong_count = failure("SELECT qm_fts_segment('a', 'b')");
  EXPECT_EQ(wrong_count.code, "db/error");
  EXPECT_THAT(wrong_count.message, StartsWith("wrong number of arguments to function qm_fts_segment()"));
}

TEST_F(SqlFunctions, FailedRegistrationIsTheMappedDatabaseError) {
  // SQLite refuses to redefine a function while a statement is running.
  auto running = conn_.prepare("SELECT value FROM json_each('[1,2]')");
  // A prepared statement counts as active only once it has been stepped. The array has two rows,
  // so after one step this one is still under way.
  ASSERT_TRUE(running.step());
  try {
    // SetUp has registered the same functions on this connection, which makes this call a
    // redefinition.
    register_sql_functions(conn_);
    FAIL() << "expected the registration to fail";
  } catch (const CommandError& e) {
    EXPECT_EQ(e, CommandError("db/locked", "unable to delete/modify user-function due to active statements"));
  }
}

TEST_F(SqlFunctions, SegmentsThroughSql) {
  EXPECT_EQ(segment(""), "");
  // The comma goes and Hello keeps its capital. The run of four characters 世界の人 becomes three
  // overlapping pairs.
  EXPECT_EQ(segment("Hello, 世界の人"), "Hello 世界 界の の人");
  EXPECT_EQ(segment("2024-05-17"), "2024 05 17");
  // The length is given because a string made from the literal alone would end at the NUL and hold
  // just "a". The NUL then separates words as a space would.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(segment(with_nul), "a b");
}

TEST_F(SqlFunctions, RefusedArgumentsFailTheStatement) {
  // Argument indexes count from 0, and so do the byte positions in the UTF-8 errors. CAST from a
  // blob keeps the bytes unchecked: in C3 28 the second byte cannot continue the first, so the
  // fault is at 0; in 41 ED A0 80 the letter A is valid and the encoded surrogate starts at 1.
  // JSON columns count from 1, so the x after the 21 characters of the object and a space is
  // column 23.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT qm_fts_segment(NULL)", "Invalid function parameter type Null at index 0"},
      {"SELECT qm_fts_segment(7)", "Invalid function parameter type Integer at index 0"},
      {"SELECT qm_fts_segment(1.5)", "Invalid function parameter type Real at index 0"},
      {"SELECT qm_fts_segment(X'41')", "Invalid function parameter type Blob at index 0"},
      {"SELECT qm_fts_segment(CAST(X'C328' AS TEXT))",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence from index 0"},
      {"SELECT qm_fts_segment(CAST(X'41EDA080' AS TEXT))",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence from index 1"},
      {"SELECT qm_plugin_document_matches(NULL, 'x')", "Invalid function parameter type Null at index 0"},
      {"SELECT qm_plugin_document_matches('{}', NULL)", "Invalid function parameter type Null at index 1"},
      {"SELECT qm_plugin_document_matches('{}', 3)", "Invalid function parameter type Integer at index 1"},
      {"SELECT qm_plugin_document_matches('{}', CAST(X'FF' AS TEXT))",
       "Conversion error from type Text at index: 1, invalid utf-8 sequence from index 0"},
      {"SELECT qm_plugin_document_matches('{', 'x')", "EOF while parsing an object at line 1 column 1"},
      {"SELECT qm_plugin_document_matches('', 'x')", "EOF while parsing a value at line 1 column 0"},
      {"SELECT qm_plugin_document_matches('[1,]', 'x')", "trailing comma at line 1 column 4"},
      {"SELECT qm_progress_compare(1, NULL)", "Invalid function parameter type Integer at index 0"},
      {"SELECT qm_progress_compare(NULL, 0.5)", "Invalid function parameter type Real at index 1"},
      {"SELECT qm_progress_compare(NULL, X'00')", "Invalid function parameter type Blob at index 1"},
      {"SELECT qm_progress_compare(CAST(X'FE' AS TEXT), NULL)",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence from index 0"},
      {"SELECT qm_progress_compare('{\"progressPercent\":1} x', NULL)", "trailing characters at line 1 column 23"},
  };
  for (const auto& [query, message] : cases) {
    const CommandError e = failure(query);
    EXPECT_EQ(e.code, "db/error") << query;
    EXPECT_EQ(e.message, message) << query;
  }
}

// The result is 1 when the first progress is further, -1 when the second is, and 0 when neither
// is. NULL is accepted here as no progress and ranks behind a stored one, whereas the document
// matcher refuses it.
TEST_F(SqlFunctions, ProgressCompareKeepsTheFurthest) {
  EXPECT_EQ(integer("SELECT qm_progress_compare(NULL, NULL)"), 0);
  EXPECT_EQ(integer("SELECT qm_progress_compare(NULL, json_object('progressPercent', 1))"), -1);
  EXPECT_EQ(integer("SELECT qm_progress_compare(json_object('progressPercent', 1), NULL)"), 1);
  // The two sides may state progress in different forms: location 1 of 4 ranks behind 50 percent.
  EXPECT_EQ(integer(R"(SELECT qm_progress_compare('{"progressPercent":50}',
                                                  '{"currentLocation":1,"totalLocations":4}'))"),
            1);
  // The last offsets must be compared as numbers, 5 before 12; compared as text, "12" would come
  // before "5". The position is found under either key, cfi or locator.
  EXPECT_EQ(integer(R"sql(SELECT qm_progress_compare('{"cfi":"epubcfi(/6/4!/4/10/3:5)"}',
                                                     '{"locator":"epubcfi(/6/4!/4/10/3:12)"}'))sql"),
            -1);

  conn_.exec(R"(CREATE TABLE books(id TEXT, progress_json TEXT);
                INSERT INTO books VALUES ('b', '{"progressPercent":40}');)");
  // The comparison sits in the WHERE clause, so the stored value and the new one are judged in the
  // same statement. Against the stored 40, a 30 changes no row and a 60 changes one.
  auto keep_furthest = conn_.prepare(
      "UPDATE books SET progress_json = ?1 WHERE id = 'b' AND qm_progress_compare(?1, progress_json) > 0");
  EXPECT_EQ(keep_furthest.bind(1, R"({"progressPercent":30})").run(), 0);
  // SQLite takes no new binding on a statement that has been stepped and not reset.
  keep_furthest.reset();
  EXPECT_EQ(keep_furthest.bind(1, R"({"progressPercent":60})").run(), 1);
}

// The answer reaches SQL as the integer 1 or 0. Keys are compared in lower case but the search
// text as given, so 'Title' finds nothing.
TEST_F(SqlFunctions, PluginDocumentMatchesThroughSql) {
  EXPECT_EQ(integer(R"(SELECT qm_plugin_document_matches('{"Title":"Dune"}', 'title'))"), 1);
  EXPECT_EQ(integer(R"(SELECT qm_plugin_document_matches('{"Title":"Dune"}', 'Title'))"), 0);
  EXPECT_EQ(integer("SELECT qm_plugin_document_matches('42', '4')"), 1);
}

// One row of the table below. The document is JSON text, so a plain string needs its own quotes
// inside the literal; the rule is the label printed on failure.
struct MatchCase {
  const char* rule;
  const char* document;
  std::string_view search;
  bool expected;
};

// Calls the matcher directly, without SQL. Only the document is lower-cased, so a caller must pass
// search text already in lower case. Empty arrays and objects have no text of their own, so even
// an empty search finds nothing in them, while a key or any scalar is enough for it.
TEST(PluginDocumentMatches, WalksEveryKeyAndValue) {
  // Numbers are searched as their written-out text, not as the document spelled them: 1e15 is
  // found as 1000000000000000.0 but 1e16 as 1e+16. Lower-casing is not folding, so GROSSE becomes
  // grosse and never große.
  const MatchCase cases[] = {
      {"a number's text", "42", "4", true},
      {"key lower-cased", R"({"Title":"x"})", "title", true},
      {"search text is not lower-cased", R"({"Title":"x"})", "Title", false},
      {"string lower-cased", R"("Der GROSSE Wald")", "große", false},
      {"string contains", R"("Der GROSSE Wald")", "grosse w", true},
      {"Unicode lower case", R"("ÀÉÎ")", "àéî", true},
      {"nested array element", R"([1, [true, ["needle"]]])", "need", true},
      {"later member value", R"({"a":"x","b":{"c":"found"}})", "found", true},
      {"nothing contains it", R"({"a":"x","b":[1,2,null]})", "zzz", false},
      {"empty array", "[]", "", false},
      {"empty object", "{}", "", false},
      {"nested empties", R"([[],{}])", "", false},
      {"empty search matches a scalar", "[null]", "", true},
      {"empty search matches a key", R"({"k":[]})", "", true},
      {"empty search matches an empty string", R"("")", "", true},
      {"null text", "null", "nul", true},
      {"true text", "true", "ru", true},
      {"false text", "false", "als", true},
      {"integer has no fraction", "100", ".0", false},
      {"whole double keeps its fraction", "100.0", "100.0", true},
      {"double written shortest", "0.1", "0.1", true},
      {"small double in plain notation", "0.00001", "0.00001", true},
      {"smaller double in scientific notation", "0.0000015", "1.5e-6", true},
      {"large double with signed exponent", "1e16", "1e+16", true},
      {"below 1e16 stays plain", "1e15", "1000000000000000.0", true},
      {"negative zero", "-0.0", "-0.0", true},
      {"unsigned beyond int64", "18446744073709551615", "18446744073709551615", true},
      {"integer beyond 64 bits becomes a double", "18446744073709551616", "1.8446744073709552e+19", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_document_matches(nlohmann::json::parse(c.document), c.search), c.expected) << c.rule;
  }
}

TEST(PluginDocumentMatches, FinalSigmaFollowsTheFullLowerCaseMapping) {
  // Capital sigma at the end of a word lower-cases to the final form.
  const auto doc = nlohmann::json::parse(R"("ΟΔΟΣ")");
  EXPECT_TRUE(plugin_document_matches(doc, "οδος"));
  // The ordinary small sigma must not match, which a mapping of each letter on its own would
  // allow.
  EXPECT_FALSE(plugin_document_matches(doc, "οδοσ"));
  // This capital lower-cases to two code points, an i and a combining dot, so the result can be
  // longer than its source.
  EXPECT_TRUE(plugin_document_matches(nlohmann::json::parse(R"("İ")"), "i\u0307"));
}

// A walk that called itself once for each level could exhaust the stack at this depth.
TEST(PluginDocumentMatches, DeepNestingNeedsNoDeepStack) {
  constexpr int kDepth = 200000;
  const std::string text = std::string(kDepth, '[') + "\"needle\"" + std::string(kDepth, ']');
  const auto doc = nlohmann::json::parse(text);
  EXPECT_TRUE(plugin_document_matches(doc, "needle"));
  // A miss cannot stop at a hit, so the walk has to come to its end as well.
  EXPECT_FALSE(plugin_document_matches(doc, "thread"));
}

// The index holds segmented text, so a search has to be segmented the same way before MATCH. The
// test first shows that the rebuild reports a missing index, then creates it and searches what the
// rebuild put there.
TEST_F(SqlFunctions, RebuildRefillsTheIndexFromAnnotations) {
  EXPECT_EQ(failure("SELECT 1 FROM annotations_fts").message, "no such table: annotations_fts");
  try {
    rebuild_annotations_fts(conn_);
    FAIL() << "expected a failure without the index";
  } catch (const CommandError& e) {
    EXPECT_EQ(e, CommandError("db/error", "no such table: annotations_fts"));
  }

  // The index starts with a row that no annotation has, under a rowid far from theirs, to show
  // that the rebuild clears old rows. The first annotation has a NULL content, which the rebuild
  // must accept.
  conn_.exec(R"(CREATE TABLE annotations(id TEXT, book_id TEXT, type TEXT, text TEXT NOT NULL, content TEXT);
                CREATE VIRTUAL TABLE annotations_fts USING fts5(
                  id UNINDEXED, book_id UNINDEXED, type UNINDEXED, text, content, tokenize = 'unicode61');
                INSERT INTO annotations VALUES ('a1', 'b1', 'highlight', '我们在学习中文', NULL);
                INSERT INTO annotations VALUES ('a2', 'b1', 'note', 'Reading Dune', '砂の惑星 notes');
                INSERT INTO annotations_fts (rowid, id, book_id, type, text, content)
                  VALUES (99, 'stale', 'b0', 'note', 'stale', '');)");
  rebuild_annotations_fts(conn_);

  EXPECT_EQ(integer("SELECT count(*) FROM annotations_fts"), 2);
  // Index rows keep the rowid of their annotation, which lets a hit be joined back to it.
  EXPECT_EQ(integer("SELECT count(*) FROM annotations_fts f JOIN annotations a ON a.rowid = f.rowid AND a.id = f.id"),
            2);
  auto stored = conn_.prepare("SELECT text, content FROM annotations_fts WHERE id = 'a2'");
  ASSERT_TRUE(stored.step());
  EXPECT_EQ(stored.column_text(0), "Reading Dune");
  EXPECT_EQ(stored.column_text(1), "砂の の惑 惑星 notes");

  // The first text is stored as 我们 们在 在学 学习 习中 中文. So 在学习 becomes two neighbouring pairs and is
  // found, while 学中 is not among them. A null expectation means no hit.
  const std::pair<const char*, const char*> searches[] = {
      {"学习", "a1"},    // a phrase of one pair
      {"学", "a1"},      // one character, as a prefix
      {"習", nullptr},   // a different ideograph
      {"在学习", "a1"},  // a phrase of consecutive pairs
      {"学中", nullptr}, // not consecutive in the text
      {"read", "a2"},    // word prefix, case folded by the tokenizer
      {"惑星 NOTE", "a2"},
  };
  for (const auto& [search, expected] : searches) {
    const auto query = reading::segment_fts_text(search);
    // Segmenting can yield no query at all, so this is checked before the value is used.
    ASSERT_TRUE(query.has_value()) << search;
    auto st = conn_.prepare("SELECT id FROM annotations_fts WHERE annotations_fts MATCH ?1 ORDER BY rowid");
    st.bind(1, *query);
    if (expected) {
      ASSERT_TRUE(st.step()) << search << " as " << *query;
      EXPECT_EQ(st.column_text(0), expected) << search;
    }
    // After an expected hit this asks for a second row, and without one for a first: either way no
    // further annotation may match.
    EXPECT_FALSE(st.step()) << search << " as " << *query;
  }
}

}  // namespace
}  // namespace qm::db
