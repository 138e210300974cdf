// The plugin document store and its guarded batches against a real database: the triggers' revisions
// and generations, listing, snapshot and replace, the batch's form checks, preconditions and receipts,
// and plugin_docs_apply through the dispatch table.
#include "plugin_data/plugin_documents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/plugin_document_commands.h"
#include "core/hex.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/value.h"
#include "plugin_data/plugin_document_batch.h"
#include "plugin_data/plugin_document_queries.h"
#include "shell/app_builder.h"
#include "app/dispatch_table.h"
#include "support/shell_test_support.h"
#include "db/database.h"
#include "db/db.h"
#include "db/query.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using qm::testing_support::error_of;
using qm::testing_support::TempDir;

// Builds the changes the way a caller's JSON would arrive. A text of the wrong shape throws here,
// before the batch sees it, so the refusal tests have to use changes that decode.
std::vector<PluginDocumentMutation> changes_of(std::string_view text) {
  return json::decode_value<std::vector<PluginDocumentMutation>>(json::parse_json(text));
}

// As in any fixture that opens its database in a directory, the order counts: `opened` needs
// `dir`, and `conn` refers into `opened`.
struct DocsDb : ::testing::Test {
  TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  // Gives the result as its JSON text. A conflict comes back this way as well, because it is a
  // result and not an error.
  std::string apply(std::string_view plugin, std::string_view changes) {
    return json::encode_json_text(apply_plugin_document_changes(conn, plugin, changes_of(changes)));
  }
  CommandError apply_error(std::string_view plugin, std::string_view changes) {
    // Decoding stands outside error_of, so a mistake in the test's own text cannot pass for a
    // refusal by the batch.
    auto list = changes_of(changes);
    return error_of([&] { apply_plugin_document_changes(conn, plugin, std::move(list)); });
  }
  std::optional<std::string> generation(std::string_view plugin, std::string_view collection) {
    return read_plugin_document_generation(conn, plugin, collection);
  }
  std::string revision(std::string_view plugin, std::string_view collection, std::string_view id) {
    const auto d = get_plugin_document(conn, plugin, collection, id);
    // "missing" cannot be confused with a revision, which is 32 hexadecimal digits.
    return d ? d->revision : "missing";
  }
};

bool is_token(std::string_view s) { return is_lower_hex(s, 32); }

TEST_F(DocsDb, PutGivesRevisionsAndGenerations) {
  EXPECT_FALSE(get_plugin_document(conn, "p", "c", "a").has_value());
  // A collection has no generation until its first write; asking for it does not create one.
  EXPECT_FALSE(generation("p", "c").has_value());
  put_plugin_document(conn, "p", "c", "a", "abc", std::string("book"), std::string("anchor"));
  const auto first = get_plugin_document(conn, "p", "c", "a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->json, "abc");  // not parsed, stored as given
  EXPECT_EQ(first->book_id, "book");
  EXPECT_TRUE(is_token(first->revision));
  const auto g1 = generation("p", "c");
  // The check that a generation exists comes first in the condition, since the second half reads
  // its value.
  ASSERT_TRUE(g1 && is_token(*g1));

  // The same text is put again, this time without book and anchor. The revision still changes, so
  // it marks a write and not a difference in content, and the values left out are cleared instead
  // of kept.
  put_plugin_document(conn, "p", "c", "a", "abc", std::nullopt, std::nullopt);
  const auto second = get_plugin_document(conn, "p", "c", "a");
  EXPECT_NE(second->revision, first->revision);
  EXPECT_FALSE(second->book_id.has_value());
  EXPECT_FALSE(second->anchor.has_value());
  EXPECT_NE(generation("p", "c"), g1);
  // Another plugin's equal collection name is a collection of its own.
  EXPECT_FALSE(generation("q", "c").has_value());
}

TEST_F(DocsDb, ListOrdersAndFilters) {
  // The rows are inserted directly because the listing order depends on updated_at, which the
  // store call does not let a test choose. a and b share a day, so their order shows how ties are
  // settled.
  sql::Statement ins = conn.prepare(
      "INSERT INTO plugin_documents (plugin_id, collection, id, json, book_id, anchor, updated_at) "
      "VALUES ('p','c',?1,'{}',?2,NULL,?3)");
  db::execute(ins, {"b", "book", "2024-01-01"});
  db::execute(ins, {"a", nullptr, "2024-01-01"});
  db::execute(ins, {"c", "book", "2024-01-02"});
  // The ids have one letter each, so the joined string shows both which documents came back and in
  // what order.
  const auto ids = [&](std::optional<std::string> book, std::optional<std::int64_t> limit, std::optional<bool> oldest) {
    std::string out;
    for (const auto& d : list_plugin_documents(conn, "p", "c", book, limit, oldest)) out += d.id;
    return out;
  };
  // The latest day comes first, then the tie in descending id order: c, b, a. Oldest first turns
  // both round and gives a, b, c.
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt), "cba");
  EXPECT_EQ(ids(std::nullopt, std::nullopt, true), "abc");
  // A limit of 0 returns nothing, while -1 in the next line means no limit, the same as leaving it
  // unset.
  EXPECT_EQ(ids(std::nullopt, 0, std::nullopt), "");
  EXPECT_EQ(ids(std::nullopt, -1, false), "cba");
  EXPECT_EQ(ids(std::nullopt, 2, true), "ab");
  // The document a has no book and is left out when a book is asked for.
  EXPECT_EQ(ids(std::string("book"), std::nullopt, true), "bc");
}

TEST_F(DocsDb, SnapshotAndReplace) {
  // The direct store call accepts a collection name beginning with an underscore, which a batch
  // refuses.
  put_plugin_document(conn, "p", "_host_assets", "k", "{}", std::nullopt, std::nullopt);
  put_plugin_document(conn, "p", "c", "a", "1", std::nullopt, std::nullopt);
  put_plugin_document(conn, "q", "c", "z", "2", std::nullopt, std::nullopt);
  const auto snap = snapshot_plugin_documents(conn, "p");
  // Two of the three documents belong to p. The one of q must not appear.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].collection, "_host_assets");
  EXPECT_EQ(snap[1].id, "a");

  const std::vector<PluginDocumentSnapshotRow> rows = {{"c", "x", "[]", std::string("b"), std::nullopt, "2000-01-01"}};
  const auto g = generation("p", "c");
  // Restoring replaces everything the plugin had: afterwards the single given row is left, and
  // both earlier documents are gone, including the one in the other collection.
  restore_plugin_documents(conn, "p", rows);
  const auto after = snapshot_plugin_documents(conn, "p");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], rows[0]);  // updated_at kept as given
  // A restore counts as a write, so page cursors made before it become stale.
  EXPECT_NE(generation("p", "c"), g);
  EXPECT_TRUE(generation("p", "_host_assets").has_value());  // the emptied collection keeps its row

  // Two rows of one document fail and leave the previous documents in place.
  const std::vector<PluginDocumentSnapshotRow> twice = {rows[0], rows[0]};
  // The second row meets the first one's key. By then the old documents have been removed inside
  // the transaction, so the checks below need a full rollback: the same rows as before, and no
  // transaction left open on the connection.
  EXPECT_EQ(error_of([&] { restore_plugin_documents(conn, "p", twice); }).code, "db/error");
  EXPECT_EQ(snapshot_plugin_documents(conn, "p"), after);
  EXPECT_FALSE(conn.in_transaction());
  // An empty list removes every document of the plugin and no other plugin's.
  restore_plugin_documents(conn, "p", {});
  EXPECT_TRUE(snapshot_plugin_documents(conn, "p").empty());
  EXPECT_EQ(snapshot_plugin_documents(conn, "q").size(), 1u);
}

TEST_F(DocsDb, BatchFormChecksComeFirst) {
  // The json text has exactly the allowed size: two bytes fewer than the limit in blanks, then a
  // zero and one more blank. Leading and trailing blanks are valid JSON, so nothing but the size
  // is being tested.
  const std::string doc4m = std::string(R"({"collection":"c","id":"a","kind":"put","json":")") +
                            std::string(kMaxDocumentJsonBytes - 2, ' ') + R"(0 "})";
  // The parts go into the JSON without escaping. The control character case relies on this: its
  // escape sequence reaches the decoder as written and becomes the character there.
  const auto put = [](std::string collection, std::string id) {
    return R"({"collection":")" + collection + R"(","id":")" + id + R"(","kind":"put","json":"{}"})";
  };
  std::string hundred_one = "[";
  // The ids all differ, so the number of changes is the one thing wrong with this batch.
  for (int i = 0; i < 101; ++i) hundred_one += (i ? "," : "") + put("c", std::to_string(i));
  hundred_one += "]";
  struct Case {
    const char* rule;
    std::string plugin;
    std::string changes;
    const char* code;
    const char* message;
  };
  // Several cases also show the order of the checks. The document over 4 MiB drops the last three
  // characters of the full-size one and adds " 0 " before the closing quote, which makes it two
  // bytes too long and also invalid JSON; the size is what gets reported. A collection name that
  // is too long is called an invalid identifier, while one with a wrong character is an invalid
  // collection name. In the two full-size copies, 8 is the length of the replaced id member.
  const std::vector<Case> cases = {
      {"no change", "p", "[]", "plugin/invalid-argument", "Expected 1..100 document changes"},
      {"101 changes", "p", hundred_one, "plugin/invalid-argument", "Expected 1..100 document changes"},
      {"empty plugin id", "", "[" + put("c", "a") + "]", "plugin/invalid-argument", "Invalid document identifier"},
      {"plugin id of 129 bytes", std::string(129, 'p'), "[" + put("c", "a") + "]", "plugin/invalid-argument",
       "Invalid document identifier"},
      {"collection of 65 bytes", "p", "[" + put(std::string(65, 'c'), "a") + "]", "plugin/invalid-argument",
       "Invalid document identifier"},
      {"upper-case collection", "p", "[" + put("Notes", "a") + "]", "plugin/invalid-argument", "Invalid collection name"},
      {"collection beginning with _", "p", "[" + put("_x", "a") + "]", "plugin/invalid-argument", "Invalid collection name"},
      {"collection beginning with -", "p", "[" + put("-x", "a") + "]", "plugin/invalid-argument", "Invalid collection name"},
      {"id with a control character", "p", "[" + put("c", "a\\u0085") + "]", "plugin/invalid-argument",
       "Invalid document identifier"},
      {"id of 1025 bytes", "p", "[" + put("c", std::string(1025, 'i')) + "]", "plugin/invalid-argument",
       "Invalid document identifier"},
      {"the same document twice", "p",
       "[" + put("c", "a") + R"(,{"collection":"c","id":"a","kind":"check"}])", "plugin/invalid-argument",
       "Duplicate document change"},
      {"expected revision of 31 digits", "p",
       R"([{"collection":"c","id":"a","kind":"check","expectedRevision":")" + std::string(31, 'a') + R"("}])",
       "plugin/invalid-argument", "Invalid expected document revision"},
      {"expected revision with a g", "p",
       R"([{"collection":"c","id":"a","kind":"check","expectedRevision":")" + std::string(31, 'a') + R"(g"}])",
       "plugin/invalid-argument", "Invalid expected document revision"},
      {"a document over 4 MiB", "p", "[" + doc4m.substr(0, doc4m.size() - 3) + R"( 0 "}])", "plugin/quota-exceeded",
       "Document exceeds 4 MiB"},
      {"three documents of 4 MiB", "p",
       "[" + doc4m + "," + std::string(doc4m).replace(doc4m.find(R"("id":"a")"), 8, R"("id":"b")") + "," +
           std::string(doc4m).replace(doc4m.find(R"("id":"a")"), 8, R"("id":"c")") + "]",
       "plugin/quota-exceeded", "Document batch exceeds 8 MiB"},
      {"json that is not JSON", "p", R"([{"collection":"c","id":"a","kind":"put","json":"abc"}])",
       "plugin/invalid-argument", "Invalid document JSON"},
      {"empty anchor", "p", R"([{"collection":"c","id":"a","kind":"put","json":"1","anchor":""}])",
       "plugin/invalid-argument", "Invalid document identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Code and message are compared together, because one code covers several rules.
    EXPECT_EQ(apply_error(c.plugin, c.changes), CommandError(c.code, c.message));
  }
  // None of the refused batches left a document behind.
  EXPECT_EQ(snapshot_plugin_documents(conn, "p").size(), 0u);
  // The bounds themselves pass: a 4 MiB document, two of them, a 64-byte collection starting with a digit.
  EXPECT_TRUE(apply("p", "[" + doc4m + "," + std::string(doc4m).replace(doc4m.find(R"("id":"a")"), 8, R"("id":"b")") + "]")
                  .starts_with(R"({"status":"applied")"));
  // One digit, 61 letters and two signs make 64 bytes. The underscore and the hyphen are refused
  // as a first character but allowed later in the name.
  EXPECT_TRUE(apply("p", "[" + put("9" + std::string(61, 'x') + "_-", "a") + "]").starts_with(R"({"status":"applied")"));
}

TEST_F(DocsDb, PreconditionsAndReceipts) {
  // Create only; a second create conflicts.
  const std::string create = R"([{"collection":"c","id":"a","kind":"put","json":" {} "}])";
  const std::string first = apply("p", create);
  // Read back from the store, so the next line shows that the receipt carries the revision really
  // stored and not one made up for the answer.
  const std::string rev = revision("p", "c", "a");
  EXPECT_EQ(first, R"({"status":"applied","documents":[{"collection":"c","id":"a","revision":")" + rev + R"("}]})");
  // The blanks around the braces are kept: the JSON is checked but stored as given.
  EXPECT_EQ(get_plugin_document(conn, "p", "c", "a")->json, " {} ");
  // A put without an expected revision demands that the document does not exist yet, so sending
  // the same creation twice never overwrites anything.
  EXPECT_EQ(apply("p", create), R"({"status":"conflict","index":0})");

  // Replace the seen revision; the old one then conflicts; upper case never matches.
  const std::string replace = R"([{"collection":"c","id":"a","kind":"put","json":"2","expectedRevision":")" + rev + R"("}])";
  EXPECT_TRUE(apply("p", replace).starts_with(R"({"status":"applied")"));
  const std::string rev2 = revision("p", "c", "a");
  EXPECT_NE(rev2, rev);
  // The same request sent again names a revision that its own first run replaced, so it conflicts
  // instead of being applied twice.
  EXPECT_EQ(apply("p", replace), R"({"status":"conflict","index":0})");
  std::string upper = rev2;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-case digits pass the form check, or this would be an error; they fail in the comparison
  // with the stored revision.
  EXPECT_EQ(apply("p", R"([{"collection":"c","id":"a","kind":"check","expectedRevision":")" + upper + R"("}])"),
            R"({"status":"conflict","index":0})");

  // A conflict at the third change writes nothing of the first two.
  const auto g = generation("p", "c");
  // The put of n1 and the check of a would both hold. The third change expects a revision of a2,
  // which does not exist, and that is a conflict at index 2. The missing n1, the unchanged
  // generation and the closed transaction together show that the first two were undone.
  EXPECT_EQ(apply("p", R"([{"collection":"c","id":"n1","kind":"put","json":"1"},)"
                       R"({"collection":"c","id":"a","kind":"check","expectedRevision":")" + rev2 + R"("},)"
                       R"({"collection":"c","id":"a2","kind":"delete","expectedRevision":")" + rev2 + R"("}])"),
            R"({"status":"conflict","index":2})");
  EXPECT_EQ(revision("p", "c", "n1"), "missing");
  EXPECT_EQ(generation("p", "c"), g);
  EXPECT_FALSE(conn.in_transaction());

  // Checks and deletes: an existing document's revision, null for a missing one; a missing check leaves
  // the generation alone.
  EXPECT_EQ(apply("p", R"([{"collection":"c","id":"a","kind":"check","expectedRevision":")" + rev2 + R"("},)"
                       R"({"collection":"c","id":"gone","kind":"check"},{"collection":"c","id":"gone2","kind":"delete"}])"),
            R"({"status":"applied","documents":[{"collection":"c","id":"a","revision":")" + rev2 +
                R"("},{"collection":"c","id":"gone","revision":null},{"collection":"c","id":"gone2","revision":null}]})");
  // The delete of a missing document wrote nothing either, so cursors into this collection stay
  // usable after the batch.
  EXPECT_EQ(generation("p", "c"), g);
  // A deletion that took place gives a null revision, just as for a document that was never there.
  // The receipt tells the state after the batch, not what was done.
  EXPECT_EQ(apply("p", R"([{"collection":"c","id":"a","kind":"delete","expectedRevision":")" + rev2 + R"("}])"),
            R"({"status":"applied","documents":[{"collection":"c","id":"a","revision":null}]})");
  EXPECT_EQ(revision("p", "c", "a"), "missing");

  // A put without a book id clears the one the document had.
  EXPECT_TRUE(apply("p", R"([{"collection":"c","id":"b","kind":"put","json":"1","bookId":"bk"}])").starts_with(R"({"status":"applied")"));
  // The current revision is read while the request text is being built, before the batch runs.
  // Without it the put would count as a creation and conflict with the existing document.
  EXPECT_TRUE(apply("p", R"([{"collection":"c","id":"b","kind":"put","json":"1","expectedRevision":")" +
                             revision("p", "c", "b") + R"("}])")
                  .starts_with(R"({"status":"applied")"));
  EXPECT_FALSE(get_plugin_document(conn, "p", "c", "b")->book_id.has_value());
}

// plugin_docs_apply through the dispatch table: a conflict resolves the call like a success.
TEST(PluginDocsApplyCommand, AnswersTheBatchResult) {
  shell::testing::TempDir dir;
  auto t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  // The connection is handed over to the app before the first call, so the command works on the
  // database in this test's directory.
  t->app->manage<db::Db>(db::open_database(dir.path() / "data").connection);
  // Turns each kind of reply into one string with a prefix of its own, so a test sees not just the
  // text but also whether the call resolved, was rejected with plain text or failed with a coded
  // error.
  const auto call = [&](std::string_view args) -> std::string {
    const shell::Reply r = shell::testing::dispatch(*t->app, shell::testing::call("plugin_docs_apply", json::parse_json(args)));
    if (const auto* ok = std::get_if<shell::OkJson>(&r)) return "ok " + ok->json;
    if (const auto* text = std::get_if<shell::RejectText>(&r)) return "text " + text->text;
    if (const auto* e = std::get_if<CommandError>(&r)) return "error " + e->code + " " + e->message;
    return "other";
  };
  const std::string put = R"({"pluginId":"p","changes":[{"collection":"c","id":"a","kind":"put","json":"{}"}]})";
  // Just the beginning is compared, since the revision that follows differs from run to run.
  EXPECT_TRUE(call(put).starts_with(R"(ok {"status":"applied","documents":[{"collection":"c","id":"a","revision":")"));
  // Sending the creation again conflicts, yet the reply still has the prefix "ok". A caller must
  // look at the status and cannot take a resolved call for a write.
  EXPECT_EQ(call(put), R"(ok {"status":"conflict","index":0})");
  // This refusal comes from the batch and keeps its code. The two below fail while the arguments
  // are read, so they are plain text without a code.
  EXPECT_EQ(call(R"({"pluginId":"p","changes":[]})"), "error plugin/invalid-argument Expected 1..100 document changes");
  EXPECT_EQ(call(R"({"pluginId":"p","changes":[[]]})"),
            "text invalid args `changes` for command `plugin_docs_apply`: invalid type: sequence, expected struct "
            "PluginDocumentMutation");
  // The list of changes is empty as well, but the missing plugin id is reported, because the
  // arguments are read before the batch counts its changes.
  EXPECT_EQ(call(R"({"changes":[]})"),
            "text invalid args `pluginId` for command `plugin_docs_apply`: command plugin_docs_apply missing required key "
            "pluginId");
}

}  // namespace
}  // namespace qm::plugin_data
