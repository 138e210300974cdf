// The memory page query over a real database: the query value's rules (a table of refused values and the
// limits that still pass), the order of the result and the revision of an empty set, the terms a query
// gives and what they match, paging by offset under the first page's revision, the closing of a page at
// its byte budget, the two scan budgets, and which changes move the revision.
#include <gtest/gtest.h>

#include <string>

#include "assistant/memory_page.h"
#include "json/value.h"
#include "support/memory_test_support.h"

namespace qm::assistant {
namespace {

using testing::error_of;
using testing::Json;
using testing::memory_row;

const CommandError kInvalidPageQuery = CommandError::memory_invalid_query("Invalid memory page query");
const CommandError kRestartPagination = CommandError::memory_conflict("Memory results changed; restart pagination");
// The revision of scope "user" without a query while the database has no memories. The query table
// can use it as a matching revision because its test puts no rows.
constexpr std::string_view kEmptyUserRevision =
    "mpg2:4625b6a23d52d28d6702ab9bc23c21a6a05472a6f554cc4e4653f0f5d854742f";

// Keeps the order of the page, so comparing the ids checks the sorting too.
std::vector<std::string> page_ids(const MemoryPage& page) {
  std::vector<std::string> ids;
  for (const auto& m : page.items) ids.push_back(m.id);
  return ids;
}

// The queries run as raw JSON, so the validation of the query value is tested on the same path as
// the results.
class MemoryPageQuery : public testing::MemoryDatabase {
 protected:
  MemoryPage page(const Json& query) { return run_memory_page_transaction(conn(), query); }
  CommandError page_error(const Json& query) {
    return error_of([&] { run_memory_page_transaction(conn(), query); });
  }
  // `n` active memories of `scope` with contents of `bytes` bytes, ids p00001 … in SQL.
  void insert_many(int n, std::string_view scope, int bytes = 1, std::string_view status = "active") {
    // Ids are the scope and a five-digit number, such as user-00009, so text order follows the
    // count. The hex of n zero bytes is 2n zeros, which become c's and are cut to n: one byte
    // gives "00", "cc", then "c". The scope goes into the SQL as it stands and must hold no quote
    // or percent sign. The first number is selected without a test, so n below 1 still inserts one
    // row.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT INTO memories (id, scope, kind, content, importance, evidence_count, status, created_at, "
         "updated_at) SELECT printf('" + std::string(scope) + "-%05d', i), '" + std::string(scope) +
         "', 'fact', substr(replace(hex(zeroblob(" + std::to_string(bytes) + ")), '0', 'c'), 1, " +
         std::to_string(bytes) + "), 0.5, 1, '" + std::string(status) + "', 't', 't' FROM n");
  }
};

TEST_F(MemoryPageQuery, RefusedQueryValues) {
  // 1000 characters make 2000 UTF-16 units but 4000 bytes. The accepted table uses this text to
  // show that the query limit counts units.
  const std::string astral_1000 = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xF0\x9F\x93\x9A";  // U+1F4DA, two UTF-16 units
    return s;
  }();
  struct Case {
    const char* rule;
    Json query;
  };
  // The values lie just past a limit where there is one: 5 + 257 = 262 units for a book scope, 101
  // for the limit, 2^53 for the offset. That offset comes with a matching revision, so the
  // missing-revision rule is not what refuses it. The 17 equal scopes are counted before repeats
  // are dropped, and 20.0 fails for being a float although its value is in range.
  const std::vector<Case> refused = {
      {"not an object", Json::array({"user"})},
      {"an undeclared member", {{"scopes", {"user"}}, {"cursor", 1}}},
      {"no scopes", Json::object()},
      {"no scope in the list", {{"scopes", Json::array()}}},
      {"17 scopes, even repeated", {{"scopes", Json(std::vector<std::string>(17, "user"))}}},
      {"a scope that is not a text", {{"scopes", {"user", 3}}}},
      {"an unknown scope", {{"scopes", {"conversation"}}}},
      {"a book scope without a book", {{"scopes", {"book:"}}}},
      {"a book scope of spaces", {{"scopes", {"book:   "}}}},
      {"a book scope of an ideographic space", {{"scopes", {"book:\u3000"}}}},
      {"a book scope of 262 units", {{"scopes", {"book:" + std::string(257, 'b')}}}},
      {"a query of 2001 units", {{"scopes", {"user"}}, {"query", std::string(2001, 'q')}}},
      {"a query that is not a text", {{"scopes", {"user"}}, {"query", 5}}},
      {"a null member", {{"scopes", {"user"}}, {"query", nullptr}}},
      {"limit 0", {{"scopes", {"user"}}, {"limit", 0}}},
      {"limit 101", {{"scopes", {"user"}}, {"limit", 101}}},
      {"limit as a float", {{"scopes", {"user"}}, {"limit", 20.0}}},
      {"limit null", {{"scopes", {"user"}}, {"limit", nullptr}}},
      {"offset -1", {{"scopes", {"user"}}, {"offset", -1}}},
      {"offset 2^53", {{"scopes", {"user"}}, {"offset", 9007199254740992}, {"expectedRevision", kEmptyUserRevision}}},
      {"an offset without a revision", {{"scopes", {"user"}}, {"offset", 5}}},
      {"a revision in upper case",
       {{"scopes", {"user"}}, {"expectedRevision", "mpg2:4625B6A23D52D28D6702AB9BC23C21A6A05472A6F554CC4E4653F0F5D854742F"}}},
      {"a revision of another family", {{"scopes", {"user"}}, {"expectedRevision", "mem1:" + std::string(64, 'a')}}},
      {"a revision one digit short", {{"scopes", {"user"}}, {"expectedRevision", "mpg2:" + std::string(63, 'a')}}},
  };
  for (const Case& c : refused) EXPECT_EQ(page_error(c.query), kInvalidPageQuery) << c.rule;

  // The other side of the same limits: 5 + 256 = 261 units for a book scope, 2000 for the query,
  // 100 for the limit. Spaces inside a book scope are fine as long as something else is there.
  const std::vector<Case> accepted = {
      {"16 scopes", {{"scopes", Json(std::vector<std::string>(16, "global"))}}},
      {"a book scope of 261 units", {{"scopes", {"book:" + std::string(256, 'b')}}}},
      {"a book scope with spaces around", {{"scopes", {"book: x "}}}},
      {"a query of 2000 units", {{"scopes", {"user"}}, {"query", std::string(2000, 'q')}}},
      {"1000 characters above U+FFFF", {{"scopes", {"user"}}, {"query", astral_1000}}},
      {"limit 1 and 100", {{"scopes", {"user"}}, {"limit", 100}}},
      {"offset 0 with a revision", {{"scopes", {"user"}}, {"offset", 0}, {"expectedRevision", kEmptyUserRevision}}},
  };
  for (const Case& c : accepted) EXPECT_EQ(page_error(c.query), testing_support::kNoError) << c.rule;
}

TEST_F(MemoryPageQuery, AnEmptySetAndTheOrderOfAFullOne) {
  const MemoryPage empty = page({{"scopes", {"user"}}});
  // Compared as a whole page: no items, no next offset and the fixed revision, so a change in how
  // the revision is computed shows up here.
  EXPECT_EQ(empty, (MemoryPage{{}, 0, std::nullopt, 0, std::string(kEmptyUserRevision)}));

  // Pinned first, then importance, then the latest update, then the id.
  Memory a = memory_row("a", "c");
  Memory b = memory_row("b", "c");
  Memory c = memory_row("c", "c");
  Memory d = memory_row("d", "c", "global");
  Memory e = memory_row("e", "c");
  // One field is changed per rank. "b" leads the unpinned by importance, "c" follows by its later
  // update, and "a" and "e" are equal but for the id. "d" has the lowest importance and still
  // comes first, because it is pinned.
  b.importance = 0.9;
  c.updated_at = "2025-01-01T00:00:00.000Z";
  d.pinned = true;
  d.importance = 0.1;
  for (const Memory& m : {a, b, c, d, e}) put(m);
  // Left out for its status, as "g" is for its scope; the total of 5 must not count them.
  put(memory_row("f", "c", "user", "forgotten"));
  put(memory_row("g", "c", "book:x"));
  // A scope given twice adds its memories once.
  const MemoryPage both = page({{"scopes", {"user", "user", "global"}}});
  EXPECT_EQ(page_ids(both), (std::vector<std::string>{"d", "b", "c", "a", "e"}));
  EXPECT_EQ(both.total, 5u);
  // The whole pages are equal, revision included: neither the order of the scopes nor a repeat
  // makes a different set.
  EXPECT_EQ(both, page({{"scopes", {"global", "user"}}}));
  EXPECT_EQ(page_ids(page({{"scopes", {"book:x"}}})), std::vector<std::string>{"g"});
  // The space is part of the scope: "book: x" is a valid query value but does not name "book:x".
  EXPECT_TRUE(page({{"scopes", {"book: x"}}}).items.empty());
}

TEST(MemoryQueryTerms, WhatAQueryIsMatchedBy) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"reading habits", {"reading habits", "reading", "habits"}},
           {"the cat sat", {"the cat sat"}},
           {"Maps, ATLASES/globes", {"maps, atlases/globes", "maps", "atlases", "globes"}},
           {"\xE4\xB8\xAD\xE6\x96\x87 x", {"\xE4\xB8\xAD\xE6\x96\x87 x", "\xE4\xB8\xAD\xE6\x96\x87"}},
           {"\xE4\xB8\xAD", {"\xE4\xB8\xAD"}},
           {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2", "\u03bf\u03b4\u03bf\u03c2"}},
           {"word\u3000word", {"word\u3000word", "word", "word"}},
       })
    EXPECT_EQ(memory_query_terms(c.query), c.terms) << c.query;
}

TEST_F(MemoryPageQuery, AQueryNarrowsTheSetAndItsRevision) {
  put(memory_row("m1", "Reading"));
  put(memory_row("m2", "habits"));
  put(memory_row("m3", "the cat"));
  put(memory_row("m4", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 and more"));  // ΟΔΟΣ
  // One matching term is enough: "m1" has "reading" and "m2" has "habits", and neither holds the
  // full phrase.
  const MemoryPage habits = page({{"scopes", {"user"}}, {"query", "reading habits"}});
  EXPECT_EQ(page_ids(habits), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(page({{"scopes", {"user"}}, {"query", "  Reading Habits\t"}}).items, habits.items);
  // The short words give no terms, so the full phrase is the one thing to match, and "the cat" in
  // "m3" does not contain it.
  EXPECT_TRUE(page({{"scopes", {"user"}}, {"query", "the cat sat"}}).items.empty());
  EXPECT_EQ(page_ids(page({{"scopes", {"user"}}, {"query", "\u03bf\u03b4\u03bf\u03c2"}})), std::vector<std::string>{"m4"});
  // Only white space is no query at all.
  const MemoryPage all = page({{"scopes", {"user"}}});
  EXPECT_EQ(page({{"scopes", {"user"}}, {"query", " \u3000\t"}}), all);
  // The same rows under a query that drops some of them get another revision, so pages of the two
  // cannot be mixed.
  EXPECT_NE(habits.revision, all.revision);
}

TEST_F(MemoryPageQuery, PagesFollowTheFirstPagesRevision) {
  // The rows differ by id alone, so the ids give the order and offset 4 is "m4".
  for (int i = 0; i < 5; ++i) put(memory_row("m" + std::to_string(i), "c"));
  const MemoryPage first = page({{"scopes", {"user"}}, {"limit", 2}});
  EXPECT_EQ(first.next_offset, 2u);
  // Pages need not be read in turn: this one skips offset 2 and passes, because the revision still
  // fits.
  const MemoryPage last = page({{"scopes", {"user"}}, {"limit", 2}, {"offset", 4}, {"expectedRevision", first.revision}});
  EXPECT_EQ(page_ids(last), std::vector<std::string>{"m4"});
  EXPECT_EQ(last.next_offset, std::nullopt);
  EXPECT_EQ(last.revision, first.revision);
  // An offset equal to the total is the end of the list and gives an empty page; one more, as
  // below, is refused.
  const MemoryPage past = page({{"scopes", {"user"}}, {"offset", 5}, {"expectedRevision", first.revision}});
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.next_offset, std::nullopt);
  EXPECT_EQ(past.total, 5u);
  EXPECT_EQ(page_error({{"scopes", {"user"}}, {"offset", 6}, {"expectedRevision", first.revision}}), kInvalidPageQuery);
  // The revision is checked first.
  const std::string other = "mpg2:" + std::string(64, '0');
  // The offset is too large as well, yet the conflict is answered, telling the caller to start
  // again.
  EXPECT_EQ(page_error({{"scopes", {"user"}}, {"offset", 6}, {"expectedRevision", other}}), kRestartPagination);
  // An "mpg1:" token is accepted as a revision and then found not to match, whereas a "mem1:" one
  // is refused as an invalid query.
  EXPECT_EQ(page_error({{"scopes", {"user"}}, {"expectedRevision", "mpg1:" + first.revision.substr(5)}}),
            kRestartPagination);
}

TEST_F(MemoryPageQuery, WhatMovesTheRevision) {
  put(memory_row("in", "kept about maps"));
  put(memory_row("out", "elsewhere", "global"));
  put(memory_row("unmatched", "nothing"));
  const Json query{{"scopes", {"user"}}, {"query", "maps"}};
  const std::string before = page(query).revision;
  struct Change {
    const char* rule;
    const char* sql;
    bool moves;
  };
  // The changes add up, so their order matters: "unmatched" can leave the set at the end because
  // it came to match two steps before. The first one puts a matching text into a memory of another
  // scope, which must not count.
  for (const Change& c : {
           Change{"a memory outside the scopes changes", "UPDATE memories SET content='maps!' WHERE id='out'", false},
           Change{"a memory that does not match changes", "UPDATE memories SET importance=0.9 WHERE id='unmatched'",
                  false},
           Change{"a memory of the set changes", "UPDATE memories SET updated_at='later' WHERE id='in'", true},
           Change{"a memory comes to match", "UPDATE memories SET content='maps' WHERE id='unmatched'", true},
           Change{"a memory is forgotten", "UPDATE memories SET status='forgotten' WHERE id='in'", true},
           Change{"a memory moves out", "UPDATE memories SET scope='global' WHERE id='unmatched'", true},
       }) {
    // Taken again in each round, so a step is compared with the state just before it and not with
    // the start.
    const std::string previous = page(query).revision;
    exec(c.sql);
    EXPECT_EQ(page(query).revision != previous, c.moves) << c.rule;
  }
  // The first revision no longer fits. Both user memories have left the set by now, so offset 1 is
  // too large as well, and the conflict again comes first.
  EXPECT_EQ(page_error({{"scopes", {"user"}}, {"query", "maps"}, {"offset", 1}, {"expectedRevision", before}}),
            kRestartPagination);
}

TEST_F(MemoryPageQuery, APageEndsBeforeTheRecordThatWouldPassItsByteBudget) {
  // Records of about 120 kB each: eight fit into 1 MiB, the ninth does not.
  insert_many(10, "user", 120000);
  const MemoryPage first = page({{"scopes", {"user"}}});
  // 8 × 120000 = 960000 bytes stay under 1048576, and a ninth record would make 1080000. No limit
  // was given, so the bytes end the page, while the total still counts all ten.
  EXPECT_EQ(first.items.size(), 8u);
  EXPECT_EQ(first.next_offset, 8u);
  EXPECT_EQ(first.total, 10u);
  // Goes on with the record that did not fit; none is skipped or sent twice.
  const MemoryPage rest = page({{"scopes", {"user"}}, {"offset", 8}, {"expectedRevision", first.revision}});
  EXPECT_EQ(page_ids(rest), (std::vector<std::string>{"user-00009", "user-00010"}));
}

TEST_F(MemoryPageQuery, TheScanBudgets) {
  // Exactly at the row budget: 10000 active memories pass, and one more from a second scope does
  // not.
  insert_many(10000, "user");
  insert_many(50, "global", 1, "forgotten");  // not active: not scanned
  EXPECT_EQ(page({{"scopes", {"user", "global"}}, {"limit", 1}}).total, 10000u);
  insert_many(1, "book:b");
  // Nothing contains "zzzz", so the budget counts the rows read and not the rows that match.
  EXPECT_EQ(page_error({{"scopes", {"user", "book:b"}}, {"limit", 1}, {"query", "zzzz"}}),
            CommandError::memory_input_budget_exceeded("Memory scan exceeds its row budget"));
  // The 10000 rows of "user" do not weigh on a query that does not ask for that scope.
  EXPECT_EQ(page({{"scopes", {"book:b"}}}).total, 1u);

  // 69 records of about 120 kB stay within 8 MiB of scanned JSON; 70 pass it, matching or not.
  insert_many(69, "book:big", 120000);
  // 69 × 120000 = 8280000 bytes, under the 8388608 of 8 MiB; a seventieth record brings the
  // contents alone to 8400000.
  EXPECT_EQ(page({{"scopes", {"book:big"}}, {"limit", 1}}).total, 69u);
  // insert_many would start at 00001 again and repeat ids, so the one row of book:b becomes the
  // seventieth. Its id changes first because the next statement looks it up by the new one.
  exec("UPDATE memories SET id = 'book:big-00070' WHERE id = 'book:b-00001'");
  exec("UPDATE memories SET scope = 'book:big', content = (SELECT content FROM memories WHERE id = 'book:big-00001') "
       "WHERE id = 'book:big-00070'");
  EXPECT_EQ(page_error({{"scopes", {"book:big"}}, {"query", "zzzz"}}),
            CommandError::memory_input_budget_exceeded("Memory scan exceeds its byte budget"));
}

}  // namespace
}  // namespace qm::assistant
