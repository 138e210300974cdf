/*
 * Checks the key-value store on a real database: single reads, batches of writes and deletes, and
 * the replacement of the rows under a key prefix. write_app_kv_batch and replace_app_kv_prefix
 * open and finish their own transaction, so a failure at any point, even in COMMIT, must leave the
 * old rows and no open transaction. put_app_kv works inside a transaction that the caller has
 * begun and must end. Failures are provoked through a trigger that parses JSON, a dangling foreign
 * key and a second connection holding the write lock.
 */
#include "settings/kv_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/settings_test_db.h"

namespace qm::settings {
namespace {

using testing_support::error_of;
using Rows = std::map<std::string, std::string>;

class KvStore : public testing_support::SettingsDb {};

// A key whose trigger parses the stored value: a text that is not JSON makes its write fail.
constexpr const char* kParsedKey = "quire-mark-reader-overrides";

TEST_F(KvStore, ReadGivesAbsentForNoRowAndTheStoredTextOtherwise) {
  EXPECT_EQ(read_app_kv_value(conn, "missing"), std::nullopt);
  put_raw("k", "null");
  EXPECT_EQ(read_app_kv_value(conn, "k"), "null");  // the four letters, not an absent value
  EXPECT_EQ(read_app_kv_value(conn, "K"), std::nullopt);  // keys are case-sensitive
}

TEST_F(KvStore, AnyTextIsStoredAndReadBackByteForByte) {
  // The store doesn't check or reformat values: spaces, a line feed, the number form 1.0e3 and
  // text that isn't JSON come back as written. The empty text is a stored value too, not an absent
  // one.
  const std::vector<std::string> texts = {"{\"a\":1}", "not json", "", " [1, 2 ] \n", "\"\xc3\xa9\"", "1.0e3"};
  for (const std::string& text : texts) {
    write_app_kv_batch(conn, std::vector<KvWrite>{{"k", text}});
    EXPECT_EQ(read_app_kv_value(conn, "k"), text);
  }
}

TEST_F(KvStore, BatchIsAppliedInListOrderAndTheLastWriteOfAKeyDecides) {
  put_raw("gone", "1");
  write_app_kv_batch(conn, std::vector<KvWrite>{
                               {"a", "1"},
                               {"b", "1"},
                               {"a", "2"},            // a later write replaces an earlier one
                               {"b", std::nullopt},   // a delete after a write leaves no row
                               {"c", std::nullopt},   // deleting a key without a row is no error
                               {"c", "3"},            // a write after a delete stays
                               {"gone", std::nullopt},
                           });
  EXPECT_EQ(kv_rows(), (Rows{{"a", "2"}, {"c", "3"}}));
  // The batch has ended its own transaction; a caller doesn't commit.
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(KvStore, WritesStampUpdatedAtAndRenewItForAnUnchangedValue) {
  put_raw("k", "v");
  // The value stays the same, so only the time can show that the row was written again.
  write_app_kv_batch(conn, std::vector<KvWrite>{{"k", "v"}});
  const std::optional<std::string> stamp = updated_at("k");
  ASSERT_TRUE(stamp);
  EXPECT_NE(*stamp, "2000-01-01T00:00:00.000Z");
  // The form has a fixed width with milliseconds and ends in Z, so comparing two stamps as text
  // also orders them in time.
  EXPECT_TRUE(std::regex_match(*stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << *stamp;
}

TEST_F(KvStore, EmptyBatchCommitsAnEmptyTransaction) {
  put_raw("k", "v");
  write_app_kv_batch(conn, {});
  EXPECT_EQ(kv_rows(), (Rows{{"k", "v"}}));
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(KvStore, BatchWithAFailingTriggerLeavesNothing) {
  put_raw("keep", "old");
  const CommandError err = error_of([&] {
    // The bad value sits in the middle: the writes before it have already run and must be undone,
    // and the one after it must not run.
    write_app_kv_batch(conn, std::vector<KvWrite>{
                                 {"keep", "new"},
                                 {"added", "1"},
                                 {"keep2", std::nullopt},
                                 {kParsedKey, "{not json"},
                                 {"after", "1"},
                             });
  });
  EXPECT_EQ(err, CommandError("db/error", "malformed JSON"));
  EXPECT_EQ(kv_rows(), (Rows{{"keep", "old"}}));
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(KvStore, FailedCommitIsRolledBack) {
  // A deferred foreign key that a write leaves dangling makes COMMIT itself fail and keeps the
  // transaction open; the batch must still leave nothing behind.
  conn.exec(
      "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TEMP TRIGGER dangling AFTER INSERT ON app_kv WHEN NEW.key = 'dangle' "
      "BEGIN INSERT INTO child VALUES (42); END;");
  // Both inserts succeed on their own; 42 has no parent row, which SQLite checks for a deferred
  // key only at COMMIT. A failed COMMIT doesn't end the transaction, so the batch has to roll back
  // itself.
  const CommandError err = error_of([&] { write_app_kv_batch(conn, std::vector<KvWrite>{{"a", "1"}, {"dangle", "1"}}); });
  EXPECT_EQ(err.code, "db/error");
  EXPECT_EQ(err.message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(kv_rows(), Rows{});
  const CommandError replace_err =
      error_of([&] { replace_app_kv_prefix(conn, "", KvEntryMap{{"dangle", "1"}}); });
  EXPECT_EQ(replace_err.message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(KvStore, PutRunsInTheCallersTransactionAndStopsAtTheFirstFailure) {
  conn.exec("BEGIN");
  const CommandError err = error_of([&] {
    put_app_kv(conn, std::vector<KvWrite>{{"a", "1"}, {kParsedKey, "x"}, {"b", "2"}});
  });
  EXPECT_EQ(err.code, "db/error");
  // An assertion that stops the test, since the ROLLBACK below would itself fail without an open
  // transaction.
  ASSERT_TRUE(conn.in_transaction());  // put_app_kv neither commits nor rolls back
  EXPECT_EQ(kv_rows(), (Rows{{"a", "1"}}));  // the write before the failure, none after it
  conn.exec("ROLLBACK");
  EXPECT_EQ(kv_rows(), Rows{});
}

TEST_F(KvStore, BusyDatabaseIsLockedAndLeavesNoTransactionOpen) {
  sql::Connection other =
      sql::Connection::open((dir.path() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
  // BEGIN IMMEDIATE takes the write lock at once, and SQLite allows one writer at a time.
  other.exec("BEGIN IMMEDIATE; INSERT INTO app_kv VALUES ('x', '1', 'now');");
  // Without a waiting time the write fails immediately instead of retrying until the timeout.
  conn.exec("PRAGMA busy_timeout = 0");
  const CommandError err = error_of([&] { write_app_kv_batch(conn, std::vector<KvWrite>{{"a", "1"}}); });
  EXPECT_EQ(err, CommandError("db/locked", "database is locked"));
  EXPECT_FALSE(conn.in_transaction());
  const CommandError replace_err = error_of([&] { replace_app_kv_prefix(conn, "", {}); });
  EXPECT_EQ(replace_err, CommandError("db/locked", "database is locked"));
  EXPECT_FALSE(conn.in_transaction());
  // Releases the lock and drops the other connection's row, so an empty table shows that neither
  // refused call left anything.
  other.exec("ROLLBACK");
  EXPECT_EQ(kv_rows(), Rows{});
}

TEST_F(KvStore, ReplacePrefixReplacesOnlyTheRowsUnderThePrefix) {
  put_raw("P.x", "old-x");
  put_raw("P.y", "old-y");
  put_raw("Q.x", "other");
  put_raw("P", "bare");  // the prefix itself is under the prefix
  // The dot belongs to the prefix, so the key "P" doesn't match and stays. P.x gets its new value,
  // P.y goes because the map doesn't name it, and P.z is added.
  replace_app_kv_prefix(conn, "P.", KvEntryMap{{"x", "new-x"}, {"z", "new-z"}});
  EXPECT_EQ(kv_rows(), (Rows{{"P", "bare"}, {"P.x", "new-x"}, {"P.z", "new-z"}, {"Q.x", "other"}}));
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(KvStore, ReplacePrefixAddsNoSeparatorAndAnEmptyNameIsThePrefixItself) {
  // The full key is the prefix followed directly by the name, so a separator has to be part of the
  // prefix, as the final hyphen is here.
  replace_app_kv_prefix(conn, "quire-mark-", KvEntryMap{{"general-settings", "{}"}, {"", "bare"}});
  EXPECT_EQ(kv_rows(), (Rows{{"quire-mark-", "bare"}, {"quire-mark-general-settings", "{}"}}));
}

TEST_F(KvStore, ReplacePrefixRenewsEveryReplacedRowAndRecordsDeleteAndInsert) {
  put_raw("quire-mark-app-settings", "{}");
  // Setting up the row may have recorded changes as well; clearing them leaves just those of the
  // replacement.
  conn.exec("DELETE FROM capability_changes");
  replace_app_kv_prefix(conn, "quire-mark-app-", KvEntryMap{{"settings", "{}"}});
  EXPECT_NE(updated_at("quire-mark-app-settings"), "2000-01-01T00:00:00.000Z");
  sql::Statement st = db::prepare_statement(
      conn, "SELECT count(*) FROM capability_changes WHERE entity_id = 'quire-mark-app-settings'");
  // Two changes, one for the delete and one for the insert, although the value is the same: the
  // row is replaced, not compared or updated in place.
  EXPECT_EQ(db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); }), 2);
}

TEST_F(KvStore, ReplaceWithEmptyPrefixAndEmptyMapDeletesEveryRow) {
  put_raw("a", "1");
  put_raw("quire-mark-general-settings", "{}");
  // Every key begins with the empty prefix, and the empty map puts nothing back.
  replace_app_kv_prefix(conn, "", {});
  EXPECT_EQ(kv_rows(), Rows{});
}

TEST_F(KvStore, ReplacePrefixMatchesWildcardCharactersLiterally) {
  struct Case {
    const char* rule;
    const char* prefix;
    Rows left;
  };
  // Each prefix should remove exactly one of the four keys: "a%" takes a%c, "a_" takes a_c and "A"
  // takes A%c. An unescaped LIKE would take more, since % and _ match other characters there and
  // SQLite's LIKE ignores ASCII case by default.
  const Case cases[] = {
      {"percent is no wildcard", "a%", {{"abc", "1"}, {"a_c", "1"}, {"A%c", "1"}}},
      {"underscore is no wildcard", "a_", {{"abc", "1"}, {"a%c", "1"}, {"A%c", "1"}}},
      {"comparison is case-sensitive", "A", {{"abc", "1"}, {"a_c", "1"}, {"a%c", "1"}}},
  };
  for (const Case& c : cases) {
    conn.exec("DELETE FROM app_kv");
    for (const char* key : {"abc", "a_c", "a%c", "A%c"}) put_raw(key, "1");
    replace_app_kv_prefix(conn, c.prefix, {});
    EXPECT_EQ(kv_rows(), c.left) << c.rule;
  }
}

TEST_F(KvStore, ReplacePrefixFailureRollsBackTheDeleteToo) {
  put_raw("quire-mark-a", "1");
  put_raw("quire-mark-b", "2");
  const CommandError err = error_of([&] {
    // Prefix and name together form kParsedKey, whose trigger refuses the text. By then the old
    // rows are already deleted, so getting both back unchanged, including the one that was due to
    // become "9", shows that delete and inserts share one transaction.
    replace_app_kv_prefix(conn, "quire-mark-", KvEntryMap{{"reader-overrides", "{oops"}, {"a", "9"}});
  });
  EXPECT_EQ(err, CommandError("db/error", "malformed JSON"));
  EXPECT_EQ(kv_rows(), (Rows{{"quire-mark-a", "1"}, {"quire-mark-b", "2"}}));
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
}  // namespace qm::settings
