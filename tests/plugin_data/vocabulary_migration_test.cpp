// The move of the legacy saved words into dictionary documents, on a real database: the document text of
// each kind of entry, what is moved, kept and deleted, the count, a second run, and a failure half-way
// that leaves both tables as they were.
#include "plugin_data/vocabulary_migration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/query.h"
#include "plugin_data/plugin_documents.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using qm::testing_support::error_of;
using qm::testing_support::TempDir;

// Checks the move of vocabulary_entries rows into the dictionary plugin's documents, on a database
// opened in a temporary folder. The fixture fills the old table and reads both sides back as lists
// of ids, so a test seeds rows, runs the migration and compares what left one table with what
// arrived in the other. The document text is tested apart from the database, and the migration
// tests then use that same function for their expected text. The folder is declared before the
// database, so the database is destroyed first and its files are still there when it closes.
struct VocabularyDb : ::testing::Test {
  TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  // Without removed_at the row is a live entry. With a time it counts as removed by the user,
  // which the migration deletes without making a document.
  void add_entry(const LegacyVocabularyEntry& e, std::optional<std::string> removed_at = std::nullopt) {
    sql::Statement st = conn.prepare(
        "INSERT INTO vocabulary_entries (id, term, language, entry_json, context, book_id, book_title, added_at, "
        "removed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    db::execute(st, {e.id, e.term, e.language, e.entry_json, e.context, e.book_id, e.book_title, e.added_at,
                          removed_at});
  }
  std::vector<std::string> legacy_ids() {
    sql::Statement st = conn.prepare("SELECT id FROM vocabulary_entries ORDER BY id");
    return db::query_rows(st, {}, [](const db::Row& r) { return r.text(0); });
  }
  // The ids come in the order the snapshot gives them and are not sorted here, so the expected
  // lists also check that order.
  std::vector<std::string> word_ids() {
    std::vector<std::string> out;
    for (const auto& row : snapshot_plugin_documents(conn, "dictionary")) out.push_back(row.collection + "/" + row.id);
    return out;
  }
};

LegacyVocabularyEntry entry(std::string id, std::string entry_json = "{}") {
  return {std::move(id), "tea", "en", std::move(entry_json), std::string("a cup of tea"), std::string("b1"),
          std::string("Leaves"), "2024-05-01T10:00:00.000Z"};
}

TEST(VocabularyWordDocument, TextOfEachKindOfEntry) {
  struct Case {
    const char* rule;
    LegacyVocabularyEntry entry;
    const char* json;
  };
  // The entry is an array, which shows that any valid JSON value is carried over and not just
  // objects.
  LegacyVocabularyEntry bare = entry("v", "[1, 2.5]");
  bare.context.reset();
  bare.book_id.reset();
  bare.book_title.reset();
  const std::vector<Case> cases = {
      {"members by name, the entry's members sorted and without blanks", entry("v", R"( {"b": 1, "a": {"d": [], "c": "x"}} )"),
       R"({"addedAt":"2024-05-01T10:00:00.000Z","bookTitle":"Leaves","context":"a cup of tea","entry":{"a":{"c":"x","d":[]},"b":1},"language":"en","term":"tea"})"},
      {"an entry that is not JSON is null", entry("v", "abc"),
       R"({"addedAt":"2024-05-01T10:00:00.000Z","bookTitle":"Leaves","context":"a cup of tea","entry":null,"language":"en","term":"tea"})"},
      {"text after the value makes it invalid", entry("v", "{} x"),
       R"({"addedAt":"2024-05-01T10:00:00.000Z","bookTitle":"Leaves","context":"a cup of tea","entry":null,"language":"en","term":"tea"})"},
      {"no title nor context gives null members", bare,
       R"({"addedAt":"2024-05-01T10:00:00.000Z","bookTitle":null,"context":null,"entry":[1,2.5],"language":"en","term":"tea"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // The comparison is on text, not on parsed JSON, so member order and blanks count.
    EXPECT_EQ(vocabulary_word_document_json(c.entry), c.json);
  }
}

TEST_F(VocabularyDb, MovesLiveEntriesAndKeepsCollisions) {
  EXPECT_EQ(migrate_vocabulary_to_plugin_documents(conn), 0);  // an empty table
  EXPECT_TRUE(word_ids().empty());

  // One row covers two cases: an entry that does not parse is still moved, and a missing book must
  // arrive as a null book_id.
  LegacyVocabularyEntry no_book = entry("v2", "abc");
  no_book.book_id.reset();
  add_entry(entry("v1"));
  add_entry(no_book);
  add_entry(entry("v3"));
  add_entry(entry("gone"), "2024-06-01T00:00:00.000Z");
  add_entry(entry("taken"));
  // The plugin already owns a document under the id that the legacy row "taken" would get.
  put_plugin_document(conn, "dictionary", "words", "taken", R"({"own":true})", std::nullopt, std::nullopt);

  // Of the five rows only v1, v2 and v3 count. "gone" is deleted but not counted, and "taken" is
  // neither moved nor counted.
  EXPECT_EQ(migrate_vocabulary_to_plugin_documents(conn), 3);
  EXPECT_EQ(word_ids(), (std::vector<std::string>{"words/taken", "words/v1", "words/v2", "words/v3"}));
  // The colliding entry stays beside the plugin's own document, which is unchanged.
  EXPECT_EQ(legacy_ids(), std::vector<std::string>{"taken"});
  EXPECT_EQ(get_plugin_document(conn, "dictionary", "words", "taken")->json, R"({"own":true})");

  const auto v1 = get_plugin_document(conn, "dictionary", "words", "v1");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->json, vocabulary_word_document_json(entry("v1")));
  EXPECT_EQ(v1->book_id, "b1");
  EXPECT_EQ(v1->anchor, std::nullopt);
  // The document takes the time the word was added, not the time of the migration.
  EXPECT_EQ(v1->updated_at, "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(get_plugin_document(conn, "dictionary", "words", "v2")->book_id, std::nullopt);
  EXPECT_FALSE(get_plugin_document(conn, "dictionary", "words", "gone").has_value());

  // The second run still finds "taken", collides again and answers 0, so running the migration
  // repeatedly changes nothing more.
  EXPECT_EQ(migrate_vocabulary_to_plugin_documents(conn), 0);
  EXPECT_EQ(legacy_ids(), std::vector<std::string>{"taken"});
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(VocabularyDb, FailureLeavesBothTablesAsTheyWere) {
  add_entry(entry("v1"));
  add_entry(entry("v2"));
  add_entry(entry("gone"), "2024-06-01T00:00:00.000Z");
  // The trigger stops the insert of v2 alone, so v1 could go through by itself. Only one
  // transaction around all the rows explains both tables being unchanged below.
  conn.exec(
      "CREATE TEMP TRIGGER refuse_v2 BEFORE INSERT ON plugin_documents WHEN new.id = 'v2' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  const CommandError err = error_of([&] { migrate_vocabulary_to_plugin_documents(conn); });
  EXPECT_EQ(err, CommandError("db/error", "disk says no"));
  EXPECT_FALSE(conn.in_transaction());
  // "gone" is still listed too, so the deletion of removed entries belongs to the same transaction
  // as the moves.
  EXPECT_EQ(legacy_ids(), (std::vector<std::string>{"gone", "v1", "v2"}));
  EXPECT_TRUE(word_ids().empty());
}

}  // namespace
}  // namespace qm::plugin_data
